/*
 * Opens a TCP connection to a client and sends service requests over it as RPC calls. The connect
 * is bounded by a poll, after which the socket goes back to blocking mode with a send timeout. The
 * object then owns the socket and closes it when its last holder lets go.
 */
#include "interrupt_channel.h"

#include "rpc_message.h"
#include "socket_io.h"
#include "vxi11_numbers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
constexpr int kConnectWaitMs = 1000;
constexpr suseconds_t kSendWaitUs = 200'000;
} // namespace

std::shared_ptr<InterruptChannel> InterruptChannel::connect(std::uint32_t address,
                                                            std::uint16_t port)
{
    // Non-blocking so that the wait for the peer is bounded by kConnectWaitMs and not by the
    // system's own timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return nullptr;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    int status = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (status != 0 && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A failed connect also makes the socket ready, so SO_ERROR has to tell success from
        // refusal.
        status = ::poll(&wait, 1, kConnectWaitMs) == 1 &&
                         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
                     ? 0
                     : -1;
    }
    if (status != 0) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A client that never reads its channel costs it its requests, not the server its
    // housekeeping: a send that cannot go out within this gives up.
    const timeval sendLimit{0, kSendWaitUs};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    return std::shared_ptr<InterruptChannel>(new InterruptChannel(fd));
}

InterruptChannel::~InterruptChannel()
{
    ::close(m_socket);
}

void InterruptChannel::sendServiceRequest(const std::string& handle, bool truncated)
{
    // Keeps the ids in order and the records of two senders from mixing on the stream.
    const std::lock_guard guard(m_mutex);
    XdrWriter args;
    args.putOpaque(handle);
    std::string call = callMessage(m_nextXid++, vxi11::kInterruptProgram, vxi11::kProgramVersion,
                                   vxi11::kDeviceIntrSrq, args.bytes());
    if (truncated) {
        // A 5-byte handle takes 4 bytes of length and 8 of padded data; the cut leaves 4 data
        // bytes under a length of 5.
        call.resize(call.size() - 4); // framed whole, but the handle runs past its end
    }
    sendAll(m_socket, markRecord(call));
}
