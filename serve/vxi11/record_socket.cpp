/*
 * Turns a TCP byte stream into whole RPC records and back. read() takes a four-byte mark and then
 * the fragment it announces, both through receive(), which carries one deadline across the whole
 * record; write() puts the marks in front of outgoing bytes and passes them to sendAll(). Reads
 * and sends use MSG_DONTWAIT, so all waiting happens in poll(), where the deadline applies and
 * which a shutdown() from another thread wakes.
 */
#include "record_socket.h"

#include "xdr.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace serve::vxi11srv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLastFragment = 0x80000000u;
constexpr std::uint32_t kMaxFragmentBytes = 0x7FFFFFFFu;
// Clients send a call as one fragment; a record of more than this many is no client's.
constexpr unsigned kMaxFragments = 1024;

// Rounds up, so 0.4 ms left waits 1 ms instead of spinning on a zero time-out. A deadline already
// past gives 0, and a wait is cut to one minute, so a poll() that returns 0 does not prove the
// deadline has passed: callers look at the clock again.
int pollTimeoutMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

} // namespace

RecordSocket::~RecordSocket()
{
    ::close(m_fd);
}

void RecordSocket::shutdown()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

bool RecordSocket::peerGone() const
{
    // POLLRDHUP shows that the client closed its sending side even while bytes it sent earlier are
    // still unread; the zero time-out makes this a look, not a wait.
    pollfd entry{m_fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// `started` and `deadline` belong to the caller, so the next call for the same record goes on with
// the same clock. A length of 0, as for an empty fragment, is Ready at once.
RecordSocket::Wait RecordSocket::receive(char* into, std::size_t length, bool& started,
                                         Clock::time_point& deadline)
{
    while (length > 0) {
        pollfd entry{m_fd, POLLIN, 0};
        const int timeout = started ? pollTimeoutMs(deadline) : -1;
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return Wait::Closed;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return Wait::TimedOut;
            }
            continue;
        }
        const ssize_t got = ::recv(m_fd, into, length, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        // 0 is the end of the stream; in the middle of a record it counts as Closed too, and the
        // part received is not a record.
        if (got <= 0) {
            return Wait::Closed;
        }
        // The clock starts at the record's first byte, even if that is only one byte of the mark,
        // so a slow sender cannot stretch it by sending piecemeal.
        if (!started) {
            started = true;
            deadline = Clock::now() + m_timeout;
        }
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return Wait::Ready;
}

RecordRead RecordSocket::read(std::string& record, std::uint64_t limit)
{
    record.clear();
    bool started = false;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t declared = 0;
    const auto outcome = [](Wait wait) {
        return wait == Wait::TimedOut ? RecordRead::TimedOut : RecordRead::Closed;
    };
    for (unsigned fragments = 1;; ++fragments) {
        char mark[4];
        if (const Wait wait = receive(mark, sizeof mark, started, deadline); wait != Wait::Ready) {
            return outcome(wait);
        }
        const std::uint32_t word = ::vxi11::readBigEndian32(mark);
        const std::uint32_t length = word & ~kLastFragment;
        // Summed and checked before the resize, so a mark alone cannot make the server allocate
        // past the limit: with a limit of 100, fragments of 60 and 50 bytes are refused at the
        // second mark. Empty fragments never raise the sum; the fragment count ends a run of
        // those.
        declared += length;
        if (declared > limit || fragments > kMaxFragments) {
            return RecordRead::TooLong;
        }
        const std::size_t at = record.size();
        record.resize(at + length);
        if (const Wait wait = receive(record.data() + at, length, started, deadline);
            wait != Wait::Ready) {
            return outcome(wait);
        }
        if ((word & kLastFragment) != 0) {
            return RecordRead::Complete;
        }
    }
}

bool RecordSocket::sendAll(const char* bytes, std::size_t length, Clock::time_point deadline)
{
    while (length > 0) {
        // Without MSG_NOSIGNAL, sending to a client that is gone would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::send(m_fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        pollfd entry{m_fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, pollTimeoutMs(deadline));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready == 0 && Clock::now() >= deadline) {
            return false;
        }
    }
    return true;
}

// The record must hold at least its four mark bytes, or the subtraction below wraps around. One
// deadline covers the whole reply, however many pieces it takes.
bool RecordSocket::write(std::string& record)
{
    const Clock::time_point deadline = Clock::now() + m_timeout;
    const std::size_t body = record.size() - 4;
    if (body <= kMaxFragmentBytes) {
        ::vxi11::writeBigEndian32(record.data(), kLastFragment | static_cast<std::uint32_t>(body));
        return sendAll(record.data(), record.size(), deadline);
    }
    // Longer than one fragment holds: each piece behind a mark of its own.
    std::size_t at = 4;
    // A body of 2^31+9 bytes goes out as 2^31-1 bytes and then 10, and only the second mark has
    // the last-fragment bit. The four bytes reserved in the record are skipped here.
    while (at < record.size()) {
        const std::size_t piece = std::min<std::size_t>(record.size() - at, kMaxFragmentBytes);
        const bool last = at + piece == record.size();
        char mark[4];
        ::vxi11::writeBigEndian32(mark,
                                  (last ? kLastFragment : 0) | static_cast<std::uint32_t>(piece));
        if (!sendAll(mark, sizeof mark, deadline) ||
            !sendAll(record.data() + at, piece, deadline)) {
            return false;
        }
        at += piece;
    }
    return true;
}

} // namespace serve::vxi11srv
