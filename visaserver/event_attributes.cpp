/*
 * Answers a read of an event's attribute by copying the value into the caller's untyped buffer and
 * returning its text for the call log. The event type can be read from any event, the rest only
 * from an I/O completion; other requests get VI_ERROR_NSUP_ATTR and leave the buffer untouched.
 */
#include "event_attributes.h"

#include "call_log.h"
#include "resource_names.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// T sets how many bytes are written, so callers name it explicitly rather than let the field's own
// type decide.
template <typename T> AttributeRead put(void* value, T number)
{
    std::memcpy(value, &number, sizeof number);
    return {VI_SUCCESS, std::to_string(static_cast<unsigned long long>(number))};
}

} // namespace

AttributeRead getEventAttribute(const EventContext& event, ViAttr attribute, void* value)
{
    if (attribute == VI_ATTR_EVENT_TYPE) {
        return put<ViEventType>(value, event.type);
    }
    if (event.type != VI_EVENT_IO_COMPLETION) {
        return {VI_ERROR_NSUP_ATTR, {}};
    }
    const IoCompletion& done = event.completion;
    switch (attribute) {
    case VI_ATTR_JOB_ID:
        return put<ViJobId>(value, done.jobId);
    case VI_ATTR_STATUS: {
        // Not through put(), whose unsigned cast would log a negative error code as a huge
        // positive number.
        std::memcpy(value, &done.status, sizeof done.status);
        return {VI_SUCCESS, std::to_string(done.status)};
    }
    case VI_ATTR_BUFFER:
        // An address: as wide as a pointer.
        return put<std::uintptr_t>(value, reinterpret_cast<std::uintptr_t>(done.buffer));
    case VI_ATTR_RET_COUNT_32:
        return put<ViUInt32>(value, static_cast<ViUInt32>(done.count));
    case VI_ATTR_RET_COUNT_64:
        return put<ViUInt64>(value, done.count);
    case VI_ATTR_OPER_NAME: {
        const std::string name(operationName(done.operation));
        return {VI_SUCCESS, hexBytes(copyDescriptor(name, static_cast<ViChar*>(value)))};
    }
    default:
        return {VI_ERROR_NSUP_ATTR, {}};
    }
}
