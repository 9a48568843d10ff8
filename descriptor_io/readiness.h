// Waiting for a descriptor to be readable or writable, by a deadline, beside a call cut.
#pragma once

#include "call_cut.h"
#include "deadline.h"

namespace descriptor_io {

enum class Readiness {
    Ready,    // the events asked for (or a hang-up or error, which the next call will tell)
    TimedOut, // the deadline came first
    Cut,      // the call cut was raised
    Failed,   // poll() itself failed (errno says why)
};

// `events` is POLLIN or POLLOUT. `cut` may be null. An EINTR restarts the wait for what is
// left of the deadline.
Readiness waitFor(int descriptor, short events, const Deadline& deadline, const CallCut* cut);

} // namespace descriptor_io
