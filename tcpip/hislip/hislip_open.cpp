/*
 * Opens a HiSLIP session as two TCP connections to the same port, a synchronous and an
 * asynchronous channel, with one deadline over all the steps. The order matters: Initialize on the
 * first channel yields the session ID that AsyncInitialize presents on the second, and the message
 * sizes are swapped there before the HislipConnection is built. Each request and its answer go
 * through exchange, which turns refusals into VISA statuses. The first step to fail ends the open
 * with its status and no connection.
 */
#include "hislip_open.h"

#include "hislip_connection.h"
#include "hislip_header.h"
#include "open_deadline.h"

#include <algorithm>
#include <variant>

namespace tcpip {

namespace {

using namespace hislip;

// Told to the server in Initialize; it answers the lower of its own and this.
constexpr std::uint16_t kClientVersion = kVersion2_0;
constexpr std::uint16_t kClientVendor = 0x5858; // "XX": no vendor
constexpr std::uint8_t kFatalTooManyClients = 4;
constexpr std::size_t kLargestOpenPayload = 1024;

// header and payload mean something only when status is VI_SUCCESS; on failure they keep their
// defaults.
struct Step {
    ViStatus status = VI_SUCCESS;
    Header header;
    std::string payload;
};

// One request and its answer, during the opening, when nothing else runs on the channel.
Step exchange(Channel& channel, const Header& request, std::string_view payload, MessageType answer,
              const Deadline& deadline)
{
    if (const ViStatus sent = channel.send(request, payload, deadline, nullptr);
        sent != VI_SUCCESS) {
        // A connection lost while sending counts as a refusal, like one closed before the answer;
        // other send failures keep their own status.
        return {sent == VI_ERROR_CONN_LOST ? VI_ERROR_RSRC_NFOUND : sent, {}, {}};
    }
    // Messages of other types, Error included, are dropped and the wait goes on. Each round uses
    // the same deadline, so a talkative server cannot prolong it.
    for (;;) {
        const Channel::Received head = channel.receiveHeader(deadline, nullptr);
        if (head.status != VI_SUCCESS) {
            // A server that closes the connection refused the session.
            return {head.status == VI_ERROR_TMO ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND, {}, {}};
        }
        const Header& header = head.header;
        // The payload is read before the type is looked at: even a dropped message must leave the
        // stream at the next header.
        Channel::Payload body =
            channel.receivePayload(header.payloadLength, kLargestOpenPayload, deadline, nullptr);
        if (body.status != VI_SUCCESS) {
            return {body.status == VI_ERROR_TMO ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND, {}, {}};
        }
        if (header.type == MessageType::FatalError) {
            // A sub-address the server does not have, or no room for another client.
            return {header.control == kFatalTooManyClients ? VI_ERROR_RSRC_BUSY
                                                           : VI_ERROR_RSRC_NFOUND,
                    {},
                    {}};
        }
        if (header.type == answer) {
            return {VI_SUCCESS, header, std::move(body.bytes)};
        }
    }
}

// Returns null exactly when `status` is not VI_SUCCESS, so callers test the pointer and pass the
// status on.
std::unique_ptr<Channel> connectChannel(const TcpipAddress& address, std::uint16_t port,
                                        const Deadline& deadline, ViStatus& status)
{
    TcpStream::Connected connected = TcpStream::connect(address.host, port, deadline, nullptr);
    status = connected.status;
    if (status != VI_SUCCESS) {
        return nullptr;
    }
    return std::make_unique<Channel>(std::move(connected.stream));
}

} // namespace

OpenedConnection openHislip(const ParsedResourceName& name, std::chrono::milliseconds timeout)
{
    const auto* address = std::get_if<TcpipAddress>(&name.address);
    if (address == nullptr) {
        return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
    }
    // Made once, before the first connect, so later steps get only the time that is left. A
    // timeout of 0 becomes 2000 ms.
    const Deadline deadline = openDeadline(timeout);
    const std::uint16_t port = address->port != 0 ? address->port : kDefaultPort;
    ViStatus status = VI_SUCCESS;

    HislipConnection::Opened opened;
    opened.resourceName = name.expanded;
    opened.sync = connectChannel(*address, port, deadline, status);
    if (!opened.sync) {
        return {status, nullptr, {}};
    }
    const std::string& subAddress = address->lanDeviceName;
    // The parameter is 0x02005858, the version above the vendor. The header's length must equal
    // the sub-address's size, since the server finds the next message by it.
    const Step initialized =
        exchange(*opened.sync,
                 {MessageType::Initialize, 0, (std::uint32_t{kClientVersion} << 16) | kClientVendor,
                  subAddress.size()},
                 subAddress, MessageType::InitializeResponse, deadline);
    if (initialized.status != VI_SUCCESS) {
        return {initialized.status, nullptr, {}};
    }
    // The answer packs two numbers the same way: 0x01000007 means version 0x0100 and session 7.
    const std::uint16_t version = static_cast<std::uint16_t>(initialized.header.parameter >> 16);
    const std::uint16_t sessionId =
        static_cast<std::uint16_t>(initialized.header.parameter & 0xFFFF);

    opened.async = connectChannel(*address, port, deadline, status);
    if (!opened.async) {
        return {status, nullptr, {}};
    }
    const Step asyncInitialized =
        exchange(*opened.async, {MessageType::AsyncInitialize, 0, sessionId, 0}, {},
                 MessageType::AsyncInitializeResponse, deadline);
    if (asyncInitialized.status != VI_SUCCESS) {
        return {asyncInitialized.status, nullptr, {}};
    }

    auto state = std::make_shared<SessionState>();
    // Address and host name by the rule every LAN session follows.
    state->endpoint = lanEndpoint(*address, name.board, "INSTR", opened.sync->stream());
    // lanEndpoint leaves port and deviceName unset. Setting the port in use, not the name's, gives
    // 4880 when the name had none.
    state->endpoint.port = port;
    state->endpoint.deviceName = subAddress;
    state->version = version;
    const bool overlapped = (initialized.header.control & 1) != 0; // the server's preference
    state->overlapped = overlapped;
    state->overlapWanted = overlapped;

    // Before any data: how large a message each side takes.
    std::string size(8, '\0');
    // Widened to 64 bits before multiplying, so a large KB count cannot overflow. A maximum of
    // 1024 KB gives 0x100000, sent with 0x10 in size[5] and zeros elsewhere.
    const std::uint64_t wanted = std::uint64_t{state->maximumMessageKb} * 1024;
    for (std::size_t i = 0; i < 8; ++i) {
        size[7 - i] = static_cast<char>((wanted >> (8 * i)) & 0xFFu);
    }
    const Step sized = exchange(*opened.async, {MessageType::AsyncMaximumMessageSize, 0, 0, 8},
                                size, MessageType::AsyncMaximumMessageSizeResponse, deadline);
    if (sized.status != VI_SUCCESS) {
        return {sized.status, nullptr, {}};
    }
    // Answers on the synchronous channel are waited in the receive itself, as on a raw socket.
    if (const ViStatus waits = opened.sync->stream().receiveAnswersInTheKernel();
        waits != VI_SUCCESS) {
        return {waits, nullptr, {}};
    }
    opened.state = state;
    // Big-endian, from at most eight bytes; substr also accepts a shorter payload, and an empty
    // one leaves serverMaximum as it was.
    for (const char byte : sized.payload.substr(0, 8)) {
        opened.serverMaximum = (opened.serverMaximum << 8) | static_cast<std::uint8_t>(byte);
    }
    OpenedConnection connection;
    connection.connection = std::make_unique<HislipConnection>(std::move(opened));
    return connection; // the default time-out
}

} // namespace tcpip
