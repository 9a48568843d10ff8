// What the server runs with, from its configuration file and command line.
#pragma once

#include "client_filter.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace serve {

struct ListenAddress {
    std::string host; // a numeric address: "127.0.0.1", "::1", "0.0.0.0", "::"
};

struct ServeSettings {
    std::vector<ListenAddress> listen{{"127.0.0.1"}, {"::1"}};
    ClientFilter clients; // loopback only unless networks are named
    std::uint16_t hislipPort = 4880;
    // The portmapper's port; where another portmapper holds it, the server registers with it.
    std::uint16_t portmapperPort = 111;
    // The largest message the server takes from a client (HiSLIP's maximum message size,
    // VXI-11's maxRecvSize); nothing a client sends makes it hold more.
    std::uint64_t maxMessageBytes = 1u << 20;
    // A client that stops reading, or never finishes a message it began, is dropped after this.
    std::chrono::milliseconds clientTimeout{10'000};
    // viOpen's open time-out for a client's session on an instrument.
    std::chrono::milliseconds openTimeout{2'000};
};

} // namespace serve
