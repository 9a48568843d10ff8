// A session closed from another thread while its read waits, with no time-out, for an answer
// the device never gives: how the read ended, and whether the next session's query works.
#pragma once

#include "visa_types.h"

#include <chrono>
#include <optional>
#include <string>

struct ClosedRead {
    std::string failure; // empty, or the step that could not be made
    // How the read ended, and how long after the close; none when it had not within seconds.
    std::optional<ViStatus> status;
    std::chrono::milliseconds afterClose{0};
    std::string nextAnswer; // to "*IDN?" on a session opened after the close
};

// Sends `command` on a session of `resource`, reads with VI_TMO_INFINITE on a thread of its
// own, and closes the session from this one once the read waits.
ClosedRead closeDuringRead(const std::string& resource, const std::string& command);
