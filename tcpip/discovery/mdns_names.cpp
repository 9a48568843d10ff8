// The resource name each announced service type means.
#include "mdns_services.h"

#include "resource_names.h"

#include <string_view>

namespace tcpip {

namespace {

constexpr std::string_view kVxi11 = "_vxi-11._tcp";
constexpr std::string_view kLxi = "_lxi._tcp";
constexpr std::string_view kHislip = "_hislip._tcp";
constexpr std::string_view kScpiRaw = "_scpi-raw._tcp";

} // namespace

std::vector<std::string> instrumentServiceTypes()
{
    return {std::string(kVxi11), std::string(kHislip), std::string(kScpiRaw), std::string(kLxi)};
}

std::optional<std::string> resourceNameOf(const MdnsService& service)
{
    if (service.address.empty()) {
        return std::nullopt;
    }
    const std::string host = "TCPIP0::" + service.address;
    // An LXI device's web page says it is on the LAN; VXI-11 is what every LXI device speaks.
    if (service.type == kVxi11 || service.type == kLxi) {
        return host + "::inst0::INSTR";
    }
    if (service.type == kHislip) {
        std::string name = host + "::hislip0";
        if (service.port != 0 && service.port != kDefaultHislipPort) {
            name += ',';
            name += std::to_string(service.port);
        }
        return name + "::INSTR";
    }
    if (service.type == kScpiRaw && service.port != 0) {
        return host + "::" + std::to_string(service.port) + "::SOCKET";
    }
    return std::nullopt;
}

} // namespace tcpip
