// How long the network steps of a LAN open may take (resolving, connecting, the protocol's own
// handshake), from viOpen's open time-out.
#pragma once

#include "deadline.h"

#include <chrono>

namespace tcpip {

// Programs pass VI_TMO_IMMEDIATE (PyVISA does by default) to mean "do not wait for a lock", and
// no LAN instrument can be reached in 0 ms: that open gets this long. Any other open time-out
// is the open's own.
inline constexpr std::chrono::milliseconds kImmediateOpenTime{2000};

inline descriptor_io::Deadline openDeadline(std::chrono::milliseconds timeout)
{
    return descriptor_io::Deadline(timeout.count() == 0 ? kImmediateOpenTime : timeout);
}

} // namespace tcpip
