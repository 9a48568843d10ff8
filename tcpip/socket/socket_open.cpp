#include "socket_open.h"

#include "open_deadline.h"
#include "socket_connection.h"
#include "tcp_stream.h"

#include <variant>

namespace tcpip {

OpenedConnection openSocket(const ParsedResourceName& name, std::chrono::milliseconds timeout)
{
    const auto* address = std::get_if<TcpipAddress>(&name.address);
    if (address == nullptr || address->protocol != TcpipAddress::Protocol::Socket) {
        return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
    }
    const Deadline deadline = openDeadline(timeout);
    TcpStream::Connected connected =
        TcpStream::connect(address->host, address->port, deadline, nullptr);
    if (connected.status != VI_SUCCESS) {
        return {connected.status, nullptr, {}};
    }
    // Every query's answer is waited for in the receive for its first moment: a round trip
    // then costs no more than a plain blocking client's.
    if (const ViStatus waits = connected.stream->receiveAnswersInTheKernel(); waits != VI_SUCCESS) {
        return {waits, nullptr, {}};
    }
    LanEndpoint endpoint = lanEndpoint(*address, name.board, "SOCKET", *connected.stream);
    endpoint.port = address->port;
    return {VI_SUCCESS,
            std::make_unique<SocketConnection>(std::move(connected.stream), name.expanded,
                                               std::move(endpoint)),
            benchtalk::kDefaultIoTimeout};
}

} // namespace tcpip
