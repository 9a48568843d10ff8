#include "tcpip_transport.h"

#include "hislip_open.h"
#include "lan_discovery.h"
#include "resource_names.h"
#include "socket_open.h"
#include "vxi11_open.h"

#include <variant>

namespace tcpip {

namespace {

class TcpipBus final : public Bus {
  public:
    std::vector<std::string> resourceNames() override { return findLanResources(); }

    OpenedConnection open(std::string_view name, std::chrono::milliseconds timeout) override
    {
        const ParsedResourceName parsed = parseResourceName(name);
        const auto* address = std::get_if<TcpipAddress>(&parsed.address);
        if (parsed.status != VI_SUCCESS || address == nullptr) {
            return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
        }
        switch (address->protocol) {
        case TcpipAddress::Protocol::Socket:
            return openSocket(parsed, timeout);
        case TcpipAddress::Protocol::Vxi11:
            return openVxi11(parsed, timeout);
        case TcpipAddress::Protocol::Hislip:
            return openHislip(parsed, timeout);
        }
        return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
    }
};

} // namespace

ViUInt16 TcpipTransport::interfaceType() const
{
    return VI_INTF_TCPIP;
}

OpenedBus TcpipTransport::openBus()
{
    return {VI_SUCCESS, std::make_unique<TcpipBus>()};
}

} // namespace tcpip
