/*
 * Writes a failed USB call's step, reason and cause as one call-log line.
 */
#include "usbtmc_log.h"

#include "call_log.h"

#include <string>

namespace usbtmc {

void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                std::string_view causeKind, std::string_view cause, ViStatus status)
{
    CallLogLine line(kLogVariable, "usbtmcFailure");
    line.hex("data", resource).word("step", step).word("reason", reason);
    // Framing failures, such as a read without END, pass no cause.
    if (!cause.empty()) {
        line.word(std::string(causeKind), cause);
    }
    line.write(status);
}

} // namespace usbtmc
