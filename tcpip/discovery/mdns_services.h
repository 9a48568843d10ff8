// Instruments announced by mDNS, as the desktop's Avahi daemon sees them, and the resource
// name each announcement means.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tcpip {

struct MdnsService {
    std::string type;    // "_vxi-11._tcp", "_hislip._tcp", "_scpi-raw._tcp", "_lxi._tcp"
    std::string address; // IPv4, dotted
    std::uint16_t port = 0;
    // The TXT record's "device" entry, where a server of several instruments names the one
    // this service is ("hislip3", "inst3"); empty where it says none.
    std::string device;
};

// The service types a LAN search asks for.
std::vector<std::string> instrumentServiceTypes();

// Every instrument service announced, resolved to an address, within `wait`; none, at once,
// where Avahi's library is missing or its daemon is not running.
std::vector<MdnsService> browseInstrumentServices(std::chrono::milliseconds wait);

// The name a service is opened by: VXI-11 and LXI as the host's inst0, HiSLIP as hislip0 (its
// port only when not 4880), or the device its TXT record names (letters and digits only), a
// raw SCPI port as SOCKET; none for another type or no port.
std::optional<std::string> resourceNameOf(const MdnsService& service);

} // namespace tcpip
