#include "vxi11_open.h"

#include "core_channel.h"
#include "portmapper.h"
#include "vxi11_attributes.h"
#include "vxi11_connection.h"

#include <unistd.h>

#include <variant>

namespace tcpip {

namespace {

InstrumentDescription describeLink(const ParsedResourceName& name, const TcpipAddress& address)
{
    InstrumentDescription description;
    description.resourceName = name.expanded;
    DeviceCapabilities& can = description.capabilities;
    can.statusByte = true;
    can.trigger = true;
    can.remoteLocal = true;
    can.serviceRequests = true;
    can.dropsUnreadAnswer = true; // an IEEE 488.2 device behind the link
    auto attributes = std::make_shared<vxi11::Vxi11Attributes>();
    attributes->board = name.board;
    attributes->deviceName = address.lanDeviceName;
    description.attributes = std::move(attributes);
    return description;
}

} // namespace

OpenedConnection openVxi11(const ParsedResourceName& name, std::chrono::milliseconds timeout)
{
    const auto* address = std::get_if<TcpipAddress>(&name.address);
    if (address == nullptr) {
        return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
    }
    const Deadline deadline(timeout);
    const vxi11::PortLookup core = vxi11::lookUpCorePort(address->host, deadline);
    if (core.status != VI_SUCCESS) {
        return {core.status, nullptr, {}};
    }
    if (core.port == 0) {
        return {VI_ERROR_RSRC_NFOUND, nullptr, {}}; // a portmapper, but no VXI-11 server
    }
    TcpStream::Connected connected =
        TcpStream::connect(address->host, core.port, deadline, nullptr);
    if (connected.status != VI_SUCCESS) {
        return {connected.status, nullptr, {}};
    }
    auto channel = std::make_unique<vxi11::CoreChannel>(std::move(connected.stream));
    // The lock, when viOpen asks for one, is taken by lockDevice next, within the same time-out.
    const vxi11::CreateLinkParms parms{static_cast<std::int32_t>(::getpid()), false, 0,
                                       address->lanDeviceName};
    vxi11::Link link;
    if (const ViStatus status = channel->createLink(parms, link, deadline); status != VI_SUCCESS) {
        return {status, nullptr, {}};
    }
    return {VI_SUCCESS,
            std::make_unique<vxi11::Vxi11Connection>(std::move(channel), link, address->host,
                                                     describeLink(name, *address)),
            {}};
}

} // namespace tcpip
