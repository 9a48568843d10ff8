/*
 * Writes one call log line for each failed USB step. The libusb overload turns its error number
 * into a name and passes it on to the general one.
 */
#include "usbtmc_log.h"

#include "call_log.h"

#include <libusb.h>

#include <string>

namespace usbtmc {

void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                std::string_view causeKind, std::string_view cause, ViStatus status)
{
    CallLogLine line(kLogVariable, "usbtmcFailure");
    line.hex("data", resource).word("step", step).word("reason", reason);
    if (!cause.empty()) {
        line.word(std::string(causeKind), cause);
    }
    line.write(status);
}

void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                int libusbError, ViStatus status)
{
    // Zero becomes an empty cause, which the other overload leaves out of the line.
    logFailure(resource, step, reason, "libusb",
               libusbError != 0 ? libusb_error_name(libusbError) : "", status);
}

} // namespace usbtmc
