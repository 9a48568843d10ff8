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

// A device name as it may stand in a resource name: nothing that could end or extend it.
bool plainDeviceName(const std::string& name)
{
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (const char c : name) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) {
            return false;
        }
    }
    return true;
}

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
    const bool named = plainDeviceName(service.device);
    if (service.type == kVxi11 || service.type == kLxi) {
        return host + "::" + (named ? service.device : "inst0") + "::INSTR";
    }
    if (service.type == kHislip) {
        std::string name = host + "::" + (named ? service.device : "hislip0");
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
