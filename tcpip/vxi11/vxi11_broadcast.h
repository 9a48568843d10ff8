// The VXI-11 hosts on the LAN: those that answer a portmapper GETPORT broadcast for the core
// channel on each interface that has broadcast, within `wait`.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tcpip {

// Each answering host once, as a resource name ("TCPIP0::192.168.1.20::inst0::INSTR").
std::vector<std::string> broadcastForVxi11Hosts(std::chrono::milliseconds wait);

} // namespace tcpip
