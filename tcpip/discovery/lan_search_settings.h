// What a LAN search lists beside what it finds, and how it finds: from the configuration the
// library read when the resource manager opened.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tcpip {

struct LanSearchSettings {
    std::vector<std::string> configured;  // TCPIP resource names, listed first, in this order
    bool broadcast = true;                // VXI-11 hosts answering a portmapper broadcast
    bool mdns = true;                     // services the desktop's Avahi daemon knows
    std::chrono::milliseconds wait{1000}; // each search's bound; both run at once
};

} // namespace tcpip
