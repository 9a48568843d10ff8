/*
 * Connects, sends and receives over one TCP socket, turning errno values into VISA statuses. A
 * transfer first tries the socket without blocking; if nothing can move, it waits for readiness,
 * the deadline or the cut, then tries again. receiveAnswer differs once receiveAnswersInTheKernel
 * has run: it makes one short blocking receive before falling back to that loop. The stream owns
 * its descriptor from a successful connect until its destructor.
 */
#include "tcp_stream.h"

#include "name_resolution.h"
#include "readiness.h"
#include "wait_status.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tcpip {

namespace {

// These errors mean the peer or the path to it is gone, and become VI_ERROR_CONN_LOST; callers
// report the rest as VI_ERROR_IO.
bool lostConnection(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ETIMEDOUT ||
           error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNABORTED;
}

// NI_NUMERICHOST keeps this from asking a resolver, so it cannot stall. Empty on failure.
std::string numericAddress(const sockaddr_storage& address, socklen_t length)
{
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                      nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return host;
}

// One address's connect, by the deadline: VI_SUCCESS with the descriptor, or why not.
ViStatus connectOne(const addrinfo& candidate, const Deadline& deadline, const CallCut* cut,
                    int& connected)
{
    // Non-blocking, so that connect returns at once and the wait below can obey the deadline and
    // the cut.
    const int fd =
        ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 candidate.ai_protocol);
    if (fd < 0) {
        return VI_ERROR_SYSTEM_ERROR;
    }
    // An interrupted connect carries on in the background, so EINTR is waited out like
    // EINPROGRESS.
    if (::connect(fd, candidate.ai_addr, candidate.ai_addrlen) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        ::close(fd);
        return VI_ERROR_RSRC_NFOUND;
    }
    const ViStatus waited = waitStatus(descriptor_io::waitFor(fd, POLLOUT, deadline, cut));
    int error = 0;
    socklen_t length = sizeof error;
    if (waited != VI_SUCCESS) {
        ::close(fd);
        return waited;
    }
    // Writable only says that the connect has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return VI_ERROR_RSRC_NFOUND; // refused, or no route
    }
    // Set on success alone. The failing paths close the descriptor themselves, so the caller has
    // none to clean up.
    connected = fd;
    return VI_SUCCESS;
}

} // namespace

TcpStream::Connected TcpStream::connect(const std::string& host, std::uint16_t port,
                                        const Deadline& deadline, const CallCut* cut)
{
    const Resolved resolved = resolveHost(host, port, deadline, cut);
    if (resolved.status != VI_SUCCESS) {
        return {resolved.status, nullptr};
    }
    ViStatus status = VI_ERROR_RSRC_NFOUND;
    int fd = -1;
    for (const addrinfo* candidate = resolved.addresses.get(); candidate != nullptr;
         candidate = candidate->ai_next) {
        status = connectOne(*candidate, deadline, cut, fd);
        // A refusal moves on to the next address. A time-out or a cut stops the loop, since the
        // addresses share one deadline and one cut. If all fail, the last one's status is
        // returned.
        if (status == VI_SUCCESS || status == VI_ERROR_TMO || status == VI_ERROR_ABORT) {
            break;
        }
    }
    if (status != VI_SUCCESS) {
        return {status, nullptr};
    }
    std::unique_ptr<TcpStream> stream(new TcpStream(fd));
    // Agrees with the noDelay default in LanSocketOptions, so attribute and socket start out
    // alike.
    stream->setNoDelay(true);
    return {VI_SUCCESS, std::move(stream)};
}

TcpStream::~TcpStream()
{
    ::close(m_fd);
}

TcpStream::Sent TcpStream::send(std::span<const char> bytes, const Deadline& deadline,
                                const CallCut* cut)
{
    return send(bytes, {}, deadline, cut); // one part: sendmsg as send would
}

TcpStream::Sent TcpStream::send(std::span<const char> head, std::span<const char> body,
                                const Deadline& deadline, const CallCut* cut)
{
    // count runs over head and body as one sequence, and on failure tells how many bytes the
    // kernel had already taken.
    Sent sent;
    const std::size_t total = head.size() + body.size();
    while (sent.count < total) {
        iovec parts[2];
        std::size_t count = 0;
        if (sent.count < head.size()) {
            parts[count++] = {const_cast<char*>(head.data()) + sent.count,
                              head.size() - sent.count};
        }
        // With a head of 16 and a body of 100, 10 bytes sent leave 6 of the head and the whole
        // body; 50 sent skip the head and resume the body at 34, with 66 to go.
        const std::size_t bodyAt = sent.count > head.size() ? sent.count - head.size() : 0;
        if (bodyAt < body.size()) {
            parts[count++] = {const_cast<char*>(body.data()) + bodyAt, body.size() - bodyAt};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        // MSG_NOSIGNAL makes a broken connection an EPIPE error, not a SIGPIPE that could end the
        // program. MSG_DONTWAIT is needed because receiveAnswersInTheKernel makes the descriptor
        // blocking.
        const ssize_t wrote = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent.count += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            sent.status = lostConnection(errno) ? VI_ERROR_CONN_LOST : VI_ERROR_IO;
            return sent;
        }
        sent.status = waitStatus(descriptor_io::waitFor(m_fd, POLLOUT, deadline, cut));
        if (sent.status != VI_SUCCESS) {
            return sent;
        }
    }
    return sent;
}

TcpStream::Received TcpStream::receiveSome(std::span<char> into, const Deadline& deadline,
                                           const CallCut* cut)
{
    iovec part{into.data(), into.size()};
    return receiveParts(&part, 1, deadline, cut);
}

TcpStream::Received TcpStream::receiveParts(iovec* parts, std::size_t count,
                                            const Deadline& deadline, const CallCut* cut)
{
    // For an empty buffer recvmsg can return 0, which below would pass for a closed connection.
    if (parts[0].iov_len == 0) {
        return {};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t got = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
        if (got > 0) {
            // May be fewer bytes than asked for; receiveExactly is the one that loops until its
            // buffer is full.
            return {VI_SUCCESS, static_cast<std::size_t>(got)};
        }
        // Zero bytes means the peer has closed its sending side.
        if (got == 0) {
            return {VI_ERROR_CONN_LOST, 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return {lostConnection(errno) ? VI_ERROR_CONN_LOST : VI_ERROR_IO, 0};
        }
        // Readiness is only a hint: if the next recvmsg still finds nothing, the loop waits again
        // under the same deadline.
        const ViStatus waited = waitStatus(descriptor_io::waitFor(m_fd, POLLIN, deadline, cut));
        if (waited != VI_SUCCESS) {
            return {waited, 0};
        }
    }
}

ViStatus TcpStream::receiveAnswersInTheKernel()
{
    // Blocking from here on, each receive bounded by the answer moment: only receiveAnswer
    // waits in the kernel; every other call says MSG_DONTWAIT and waits in poll() beside the
    // cut.
    const int flags = ::fcntl(m_fd, F_GETFL);
    // The whole moment goes into the microseconds field, so kAnswerMoment must stay below one
    // second.
    const timeval moment{
        0, static_cast<suseconds_t>(std::chrono::microseconds(kAnswerMoment).count())};
    // The time-out is set before O_NONBLOCK is cleared, so the socket is never blocking without a
    // bound.
    if (flags < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &moment, sizeof moment) != 0 ||
        ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return VI_ERROR_SYSTEM_ERROR;
    }
    m_answersInTheKernel = true;
    return VI_SUCCESS;
}

TcpStream::Received TcpStream::receiveAnswer(std::span<char> into, const Deadline& deadline,
                                             const CallCut* cut)
{
    iovec part{into.data(), into.size()};
    return receiveAnswerParts(&part, 1, deadline, cut);
}

TcpStream::Received TcpStream::receiveAnswer(std::span<char> into, std::span<char> beyond,
                                             const Deadline& deadline, const CallCut* cut)
{
    // The kernel fills `into` before `beyond`, and the count covers both: 20 bytes with an `into`
    // of 16 leave 4 in `beyond`.
    iovec parts[2] = {{into.data(), into.size()}, {beyond.data(), beyond.size()}};
    return receiveAnswerParts(parts, 2, deadline, cut);
}

TcpStream::Received TcpStream::receiveAnswerParts(iovec* parts, std::size_t count,
                                                  const Deadline& deadline, const CallCut* cut)
{
    // A receive in the kernel sees neither the cut nor the deadline. It is skipped when the cut is
    // already raised or when the moment could outlast the time left.
    if (!m_answersInTheKernel || parts[0].iov_len == 0 || deadline.remaining() <= kAnswerMoment ||
        (cut != nullptr && cut->raised())) {
        return receiveParts(parts, count, deadline, cut);
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t got = ::recvmsg(m_fd, &message, 0); // at most the moment
    if (got > 0) {
        return {VI_SUCCESS, static_cast<std::size_t>(got)};
    }
    if (got == 0) {
        return {VI_ERROR_CONN_LOST, 0};
    }
    // EAGAIN here means the moment passed without data. That and EINTR are no failure:
    // receiveParts goes on waiting for the rest of the deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return {lostConnection(errno) ? VI_ERROR_CONN_LOST : VI_ERROR_IO, 0};
    }
    return receiveParts(parts, count, deadline, cut);
}

// On failure, count still tells how many bytes were taken from the stream and lie in `into`. An
// empty `into` returns without touching the socket.
TcpStream::Received TcpStream::receiveExactly(std::span<char> into, const Deadline& deadline,
                                              const CallCut* cut)
{
    Received total;
    while (total.count < into.size()) {
        const Received part = receiveSome(into.subspan(total.count), deadline, cut);
        total.count += part.count;
        if (part.status != VI_SUCCESS) {
            total.status = part.status;
            return total;
        }
    }
    return total;
}

// A refusal by the kernel becomes an attribute status, which setLanSocketOption returns unchanged.
ViStatus TcpStream::setNoDelay(bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0
               ? VI_SUCCESS
               : VI_ERROR_NSUP_ATTR_STATE;
}

ViStatus TcpStream::setKeepAlive(bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0
               ? VI_SUCCESS
               : VI_ERROR_NSUP_ATTR_STATE;
}

std::string TcpStream::localAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return numericAddress(address, length);
}

// Asks the socket, not the resolver, so a host with several addresses gives the one actually
// reached. Empty if the socket has no peer any more.
std::string TcpStream::peerAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return numericAddress(address, length);
}

std::uint16_t TcpStream::peerPort() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    // Both address families store the port in network byte order. Anything but AF_INET is read as
    // IPv6.
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

} // namespace tcpip
