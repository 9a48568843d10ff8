// One attribute read: the value written in its standard width, and the text the call log shows.
// Shared by the core's attributes and each bus's own (BusAttributes).
#pragma once

#include "call_log.h"
#include "resource_names.h"
#include "visa_types.h"

#include <cstring>
#include <string>
#include <string_view>

struct AttributeRead {
    ViStatus status = VI_SUCCESS;
    std::string logged; // the value as the call log shows it
};

template <typename T> AttributeRead putAttribute(void* value, T number)
{
    std::memcpy(value, &number, sizeof number);
    return {VI_SUCCESS, std::to_string(static_cast<long long>(number))};
}

// Strings go into a buffer of VI_FIND_BUFLEN bytes, the size callers allocate for them.
inline AttributeRead putAttributeString(void* value, std::string_view text)
{
    return {VI_SUCCESS, hexBytes(copyDescriptor(text, static_cast<ViChar*>(value)))};
}
