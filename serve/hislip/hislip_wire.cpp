/*
 * Moves HiSLIP messages over one connected socket, with a time limit on each message. Input goes
 * through a buffer that fill tops up and receiveAll drains: readHeader waits for a message and
 * sets its deadline, and readPayload or discardPayload must then take the payload under that same
 * deadline before the next header is read. Output bypasses the buffer and is serialized by a
 * mutex, so threads can share the connection for sending. The descriptor is owned here and closed
 * only on destruction.
 */
#include "hislip_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace serve::hislip {

Wire::Wire(int descriptor, std::chrono::milliseconds clientTimeout)
    : m_descriptor(descriptor), m_timeout(clientTimeout)
{
}

Wire::~Wire()
{
    // With a zero linger time, close drops unsent output and resets the connection, so a peer that
    // stopped reading leaves nothing queued in the kernel.
    if (m_stalled) {
        const linger reset{1, 0};
        ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(m_descriptor);
}

bool Wire::wait(short events, std::optional<Clock::time_point> deadline) const
{
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            // Rounded up, since 0.4 ms left would otherwise become a zero timeout and spin until
            // the deadline.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                timeoutMs = 0;
            } else {
                // The cap keeps the value within int; a 150 s wait polls for 60, 60 and 30 s.
                timeoutMs = static_cast<int>(std::min<long long>(left, 60'000));
            }
        }
        pollfd watched{m_descriptor, events, 0};
        const int ready = ::poll(&watched, 1, timeoutMs);
        if (ready > 0) {
            return true; // readiness, a hang-up or an error: the call after tells which
        }
        if (ready < 0 && errno != EINTR) {
            return true;
        }
        if (ready == 0 && deadline && Clock::now() >= *deadline) {
            return false;
        }
    }
}

// Both callers here come with the buffer drained, so the receive has its whole length to use. A
// zero-length receive would return 0 and look like a closed connection.
Wire::Filled Wire::fill(std::optional<Clock::time_point> deadline)
{
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_end == m_buffer.size()) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    for (;;) {
        // With no deadline the call itself waits: one system call for a message that comes.
        const ssize_t count = ::recv(m_descriptor, m_buffer.data() + m_end, m_buffer.size() - m_end,
                                     deadline ? MSG_DONTWAIT : 0);
        if (count > 0) {
            m_end += static_cast<std::size_t>(count);
            return Filled::Some;
        }
        if (count == 0) {
            return Filled::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Filled::Closed;
        }
        if (!wait(POLLIN, deadline)) {
            return Filled::TimedOut;
        }
    }
}

// Takes buffered bytes first: for 10 wanted with 4 buffered, it copies 4, refills, copies 6 and
// leaves the rest for the next call. A size of 0 succeeds without touching the socket.
bool Wire::receiveAll(char* into, std::size_t size, Clock::time_point deadline)
{
    std::size_t got = 0;
    for (;;) {
        const std::size_t take = std::min(size - got, m_end - m_begin);
        std::memcpy(into + got, m_buffer.data() + m_begin, take);
        m_begin += take;
        got += take;
        if (got == size) {
            return true;
        }
        // The buffer is empty by now, so reading past it keeps the bytes in order, and the request
        // never reaches into the next message.
        if (size - got >= m_buffer.size()) {
            // A large payload goes straight where it belongs.
            const ssize_t count = ::recv(m_descriptor, into + got, size - got, MSG_DONTWAIT);
            if (count > 0) {
                got += static_cast<std::size_t>(count);
                continue;
            }
            if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return false;
            }
            if (!wait(POLLIN, deadline)) {
                return false;
            }
            continue;
        }
        if (fill(deadline) != Filled::Some) {
            return false;
        }
    }
}

// idleUntil limits only the wait for a first byte; once one is there, the message deadline takes
// over.
Received Wire::readHeader(Header& header, std::optional<Clock::time_point> idleUntil)
{
    if (m_begin == m_end) {
        const Filled filled = fill(idleUntil);
        if (filled != Filled::Some) {
            return filled == Filled::TimedOut ? Received::Idle : Received::Closed;
        }
    }
    m_messageDeadline = Clock::now() + m_timeout;
    tcpip::hislip::HeaderBytes bytes{};
    if (!receiveAll(bytes.data(), bytes.size(), m_messageDeadline)) {
        // receiveAll reports only failure, so the clock tells a slow client from a lost one.
        return Clock::now() >= m_messageDeadline ? Received::TimedOut : Received::Closed;
    }
    const auto decoded = tcpip::hislip::decodeHeader(bytes);
    if (!decoded) {
        return Received::Malformed;
    }
    header = *decoded;
    return Received::Message;
}

// The string takes its full length before any byte arrives, so limiting the length is up to the
// caller.
bool Wire::readPayload(std::string& payload, std::uint64_t length)
{
    payload.resize(static_cast<std::size_t>(length));
    return receiveAll(payload.data(), payload.size(), m_messageDeadline);
}

// Keeps the stream aligned on the next header: 40000 bytes go as 16384, 16384 and 7232.
bool Wire::discardPayload(std::uint64_t length)
{
    char scratch[16 * 1024];
    while (length > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof scratch));
        if (!receiveAll(scratch, piece, m_messageDeadline)) {
            return false;
        }
        length -= piece;
    }
    return true;
}

bool Wire::readable() const
{
    return m_begin != m_end || bytesWaiting();
}

// Looks at the socket alone; bytes already buffered show only in readable.
bool Wire::awaitBytes(std::optional<Clock::time_point> until) const
{
    return wait(POLLIN, until);
}

// A hang-up or error counts too, as poll reports those unasked.
bool Wire::bytesWaiting() const
{
    pollfd watched{m_descriptor, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

bool Wire::send(MessageType type, std::uint8_t control, std::uint32_t parameter,
                std::string_view payload)
{
    const tcpip::hislip::HeaderBytes head =
        tcpip::hislip::encodeHeader({type, control, parameter, payload.size()});
    // Held for the whole message, so that two threads' bytes cannot interleave; the deadline
    // starts once the lock is won.
    const std::lock_guard<std::mutex> held(m_sending);
    const Clock::time_point deadline = Clock::now() + m_timeout;
    iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                       {const_cast<char*>(payload.data()), payload.size()}};
    std::size_t first = 0;
    while (first < 2) {
        msghdr message{};
        message.msg_iov = pieces + first;
        message.msg_iovlen = 2 - first;
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
        const ssize_t sent = ::sendmsg(m_descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, deadline)) {
                continue;
            }
            // Gone, or not reading: the message can never go out whole, so nothing more may.
            m_stalled = true;
            ::shutdown(m_descriptor, SHUT_RDWR);
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        // After 50 bytes of a 16-byte header and 100-byte payload, 34 count towards the payload
        // and 66 remain. An empty payload is passed over here, as 0 >= 0.
        while (first < 2 && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (first < 2) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return true;
}

// Wakes threads blocked on the socket. It takes no lock, so a send under way cannot hold it up,
// and the descriptor stays open for them.
void Wire::shut()
{
    ::shutdown(m_descriptor, SHUT_RDWR);
}

} // namespace serve::hislip
