// viVPrintf's formatting: literal text with backslash escapes, "%s" and "%%".
#pragma once

#include "visa_types.h"

#include <cstdarg>
#include <string>

struct FormattedMessage {
    ViStatus status = VI_SUCCESS;
    std::string bytes; // what goes to the instrument; empty unless status is VI_SUCCESS
};

// Takes one const char* from args for each "%s".
FormattedMessage formatMessage(const char* format, va_list* args);
