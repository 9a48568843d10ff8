// The portmapper (port 111): where a VXI-11 server's core channel listens. GETPORT over TCP for
// an open, and the same call as a UDP datagram for the broadcast search.
#pragma once

#include "tcp_stream.h"

#include <cstdint>
#include <string>

namespace vxi11 {

inline constexpr std::uint16_t kPortmapperPort = 111;

// The core channel's TCP port on `host` (0: the server has none registered).
struct PortLookup {
    ViStatus status = VI_SUCCESS;
    std::uint16_t port = 0;
};
PortLookup lookUpCorePort(const std::string& host, const tcpip::Deadline& deadline);

// A GETPORT call for the core channel over TCP, as one datagram (no record mark).
std::string corePortQuery(std::uint32_t xid);
// The port a datagram answering corePortQuery(xid) gives, or 0 for anything else.
std::uint16_t corePortOfAnswer(const char* datagram, std::size_t length, std::uint32_t xid);

} // namespace vxi11
