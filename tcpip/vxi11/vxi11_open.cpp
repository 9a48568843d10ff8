/*
 * Opens a VXI-11 link in three network steps: ask the host's portmapper for the core channel's
 * port, connect to that port, then create a link to the named device. One deadline runs through
 * all three, and the first failure returns its status with no connection. On success the
 * connection takes over the channel, the description and the socket options.
 */
#include "vxi11_open.h"

#include "core_channel.h"
#include "lan_attributes.h"
#include "open_deadline.h"
#include "portmapper.h"
#include "vxi11_connection.h"

#include <unistd.h>

#include <algorithm>
#include <variant>

namespace tcpip {

namespace {

InstrumentDescription describeLink(const ParsedResourceName& name, const TcpipAddress& address,
                                   const TcpStream& core,
                                   std::shared_ptr<const LanSocketOptions> options)
{
    InstrumentDescription description;
    description.resourceName = name.expanded;
    DeviceCapabilities& can = description.capabilities;
    can.statusByte = true;
    can.trigger = true;
    can.remoteLocal = true;
    can.serviceRequests = true;
    can.dropsUnreadAnswer = true; // an IEEE 488.2 device behind the link
    LanEndpoint endpoint = lanEndpoint(address, name.board, "INSTR", core);
    endpoint.deviceName = address.lanDeviceName;
    description.attributes =
        std::make_shared<LanAttributes>(std::move(endpoint), std::move(options));
    return description;
}

} // namespace

OpenedConnection openVxi11(const ParsedResourceName& name, std::chrono::milliseconds timeout)
{
    // An address of another kind gives null here and ends as not found, before any network
    // traffic.
    const auto* address = std::get_if<TcpipAddress>(&name.address);
    if (address == nullptr) {
        return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
    }
    // Made once and passed to all three steps, so they share one allowance instead of each getting
    // the full time-out.
    const Deadline deadline = openDeadline(timeout);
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
    // The attributes and the connection share this one object; describeLink takes it as const, so
    // the attributes can only read it.
    auto options = std::make_shared<LanSocketOptions>();
    // Must come before the stream is moved into the channel, because the endpoint is read from it.
    InstrumentDescription description = describeLink(name, *address, *connected.stream, options);
    auto channel = std::make_unique<vxi11::CoreChannel>(std::move(connected.stream));
    // The lock, when viOpen asks for one, is taken by lockDevice next, within the same time-out.
    const vxi11::CreateLinkParms parms{static_cast<std::int32_t>(::getpid()), false, 0,
                                       address->lanDeviceName};
    vxi11::Link link;
    // On failure the channel goes out of scope with the stream that was moved into it.
    if (const ViStatus status = channel->createLink(parms, link, deadline); status != VI_SUCCESS) {
        return {status, nullptr, {}};
    }
    return {VI_SUCCESS,
            std::make_unique<vxi11::Vxi11Connection>(std::move(channel), link, address->host,
                                                     std::move(description), std::move(options)),
            {}};
}

} // namespace tcpip
