/*
 * Asks a portmapper for the core channel's TCP port in two ways that share the same arguments and
 * the same reading of the result. The TCP lookup lets RpcChannel handle record marks and XIDs; the
 * datagram pair leaves sending to its caller, who must pass the same xid to both functions.
 */
#include "portmapper.h"

#include "rpc_channel.h"
#include "vxi11_messages.h"

namespace vxi11 {

namespace {

// A result that is cut short or above 65535 becomes 0, like an unregistered port; a plain cast
// would turn 65647 into 111.
std::uint16_t portOf(XdrDecoder& in)
{
    std::uint32_t port = 0;
    if (!in.u32(port) || port > 0xFFFF) {
        return 0;
    }
    return static_cast<std::uint16_t>(port);
}

} // namespace

PortLookup lookUpCorePort(const std::string& host, const tcpip::Deadline& deadline)
{
    tcpip::TcpStream::Connected connected =
        tcpip::TcpStream::connect(host, kPortmapperPort, deadline, nullptr);
    if (connected.status != VI_SUCCESS) {
        return {connected.status, 0};
    }
    RpcChannel rpc(std::move(connected.stream));
    // The encoder appends to the channel's own message, which rpc.call() then sends.
    XdrEncoder out(rpc.beginCall(kPortmapper, kPortmapGetPort));
    encodeGetPort(out, kDeviceCore.number, kDeviceCore.version, kIpProtocolTcp);
    if (const ViStatus status = rpc.call(deadline, nullptr); status != VI_SUCCESS) {
        return {status, 0};
    }
    std::string results;
    if (const ViStatus status = rpc.readResults(results, 16, deadline, nullptr);
        status != VI_SUCCESS) {
        return {status, 0};
    }
    XdrDecoder in(results);
    return {VI_SUCCESS, portOf(in)};
}

std::string corePortQuery(std::uint32_t xid)
{
    std::string datagram;
    XdrEncoder out(datagram);
    encodeCallHeader(out, xid, kPortmapper, kPortmapGetPort);
    encodeGetPort(out, kDeviceCore.number, kDeviceCore.version, kIpProtocolTcp);
    return datagram;
}

std::uint16_t corePortOfAnswer(const char* datagram, std::size_t length, std::uint32_t xid)
{
    XdrDecoder in(std::span<const char>(datagram, length));
    if (decodeReplyHeader(in, xid).kind != ReplyKind::Results) {
        return 0;
    }
    return portOf(in);
}

} // namespace vxi11
