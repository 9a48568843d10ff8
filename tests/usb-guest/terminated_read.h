// An asynchronous read waiting for an answer the device never gives, ended by viTerminate: how
// its job ended, and how soon the same session's next query had the instrument again.
#pragma once

#include "visa_types.h"

#include <chrono>
#include <optional>
#include <string>

struct TerminatedRead {
    std::string failure;            // empty, or the step that could not be made
    std::optional<ViStatus> status; // the job's completion; none when it did not come
    // From viTerminate to the next query's answer on the same session: at once when the
    // terminate cut the read, the read's whole time-out when it ran on holding the instrument.
    std::chrono::milliseconds untilNextAnswer{0};
    std::string nextAnswer; // to "*IDN?" on the same session
};

// Sends `command` on a session of `resource` with a time-out of `timeout`, starts viReadAsync,
// terminates the job once it waits, and queries the instrument again.
TerminatedRead terminateWaitingRead(const std::string& resource, const std::string& command,
                                    std::chrono::milliseconds timeout);
