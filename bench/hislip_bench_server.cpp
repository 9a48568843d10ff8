/*
 * Answers identity and block queries over HiSLIP and over a plain newline-ended stream, with the
 * same answer bytes on both, so that a client's two timings differ by the protocol. Each
 * connection handler owns an Inbox: it handles the whole messages pending there, sends each answer
 * from the same thread, and receives again only when what is left is incomplete. A HiSLIP client's
 * first message decides whether its connection becomes the synchronous or the asynchronous
 * channel. The synchronous one must come first, since it creates the Session that the other looks
 * up by number and through which it passes on the client's message limit.
 */
#include "hislip_bench_server.h"

#include "hislip_server_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace hislip_bench {

namespace {

using namespace hislip_server; // the emulated server's own header codec, not the client's

// The least free room Inbox::receive() has before it calls recv; the buffer starts at twice this.
constexpr std::size_t kReceiveSize = 65536;
// The largest payload a client is sent before it says what it takes, and what this device
// takes itself.
constexpr std::uint64_t kDefaultMaximum = std::uint64_t{1} << 20;

// What one receive brings, with the bytes not yet handled kept for the next.
class Inbox {
  public:
    // One receive; false when the peer closed or failed.
    bool receive(int fd)
    {
        // With nothing pending, both marks go back to the start, which frees the whole buffer
        // without a copy.
        if (m_at == m_end) {
            m_at = m_end = 0;
        } else if (m_bytes.size() - m_end < kReceiveSize) {
            // The ranges may overlap, hence memmove. With 31072 bytes pending at 100000 in the
            // 131072-byte buffer, the move leaves 100000 free; with 70000 pending only 61072 would
            // be free, less than one receive, so the buffer doubles.
            std::memmove(m_bytes.data(), m_bytes.data() + m_at, m_end - m_at);
            m_end -= m_at;
            m_at = 0;
            if (m_bytes.size() - m_end < kReceiveSize) {
                m_bytes.resize(m_bytes.size() * 2); // a message longer than one receive
            }
        }
        const ssize_t got = ::recv(fd, m_bytes.data() + m_end, m_bytes.size() - m_end, 0);
        if (got <= 0) {
            return false;
        }
        m_end += static_cast<std::size_t>(got);
        return true;
    }
    // The view points into the buffer: receive() may move or reallocate the bytes and so ends its
    // validity, while consume() only advances a mark and leaves it readable.
    std::string_view pending() const { return {m_bytes.data() + m_at, m_end - m_at}; }
    void consume(std::size_t count) { m_at += count; }

  private:
    std::vector<char> m_bytes = std::vector<char>(2 * kReceiveSize);
    std::size_t m_at = 0;
    std::size_t m_end = 0;
};

// Sends all pieces in order, however the kernel splits them; false once a send fails. The array is
// used up on the way (bases and lengths change), so a caller must fill it again before another
// send.
bool sendAll(int fd, iovec* pieces, std::size_t count)
{
    std::size_t first = 0;
    while (first < count) {
        msghdr message{};
        message.msg_iov = pieces + first;
        message.msg_iovlen = std::min<std::size_t>(count - first, IOV_MAX);
        // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that
        // would end the process.
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        // Skips the pieces that went out whole, then trims the one cut short. With pieces of 16
        // and 100 bytes and 50 sent, the first is passed, 34 remain, and the second goes on from
        // its byte 34 with 66 left.
        while (first < count && static_cast<std::size_t>(sent) >= pieces[first].iov_len) {
            sent -= static_cast<ssize_t>(pieces[first].iov_len);
            ++first;
        }
        if (first < count) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + sent;
            pieces[first].iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

bool sendAll(int fd, std::string_view bytes)
{
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    return sendAll(fd, &piece, 1);
}

// What a session's two connections share: the largest message its client takes, told on the
// asynchronous channel and used on the synchronous one.
struct Session {
    // Atomic because one connection stores it while the other may be reading it for an answer.
    std::atomic<std::uint64_t> clientMaximum{kDefaultMaximum};
};

class Sessions {
  public:
    std::pair<std::uint16_t, std::shared_ptr<Session>> open()
    {
        const std::lock_guard lock(m_mutex);
        const std::uint16_t id = m_next++;
        auto session = std::make_shared<Session>();
        m_sessions[id] = session;
        return {id, session};
    }
    std::shared_ptr<Session> find(std::uint16_t id)
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_sessions.find(id);
        return found == m_sessions.end() ? nullptr : found->second;
    }
    // Only the table's reference goes: a connection that still holds the shared_ptr keeps its
    // Session alive, but find() no longer gives it out.
    void close(std::uint16_t id)
    {
        const std::lock_guard lock(m_mutex);
        m_sessions.erase(id);
    }

  private:
    std::mutex m_mutex;
    std::uint16_t m_next = 1;
    std::map<std::uint16_t, std::shared_ptr<Session>> m_sessions;
};

Sessions& sessions()
{
    static Sessions table;
    return table;
}

void putHeader(char* into, std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
               std::uint64_t length)
{
    const std::string header = frameHeader(type, control, parameter, length);
    std::memcpy(into, header.data(), kHeaderSize);
}

// The asynchronous channel: every request answered at once, with the answer an idle device
// gives.
bool serveAsync(int fd, Inbox& inbox, const std::shared_ptr<Session>& session)
{
    for (;;) {
        std::string_view pending = inbox.pending();
        while (pending.size() >= kHeaderSize) {
            const std::optional<Header> header = parseHeader(pending);
            if (!header || pending.size() - kHeaderSize < header->length) {
                break;
            }
            const std::string_view payload = pending.substr(kHeaderSize, header->length);
            std::string answer;
            switch (header->type) {
            case AsyncMaximumMessageSize:
                // The floor of one byte above the header keeps the payload size worked out in
                // serveHislip at 1 or more; without it a tiny limit would make that subtraction
                // wrap or the division be by zero.
                session->clientMaximum =
                    std::max<std::uint64_t>(readBigEndian64(payload), kHeaderSize + 1);
                answer = frame(AsyncMaximumMessageSizeResponse, 0, 0, bigEndian64(kDefaultMaximum));
                break;
            case AsyncDeviceClear:
                answer = frame(AsyncDeviceClearAcknowledge, 0, 0);
                break;
            case AsyncStatusQuery:
                answer = frame(AsyncStatusResponse, 0, 0);
                break;
            case AsyncLock:
                answer = frame(AsyncLockResponse, 1, 0); // granted, or released
                break;
            case AsyncLockInfo:
                answer = frame(AsyncLockInfoResponse, 0, 0);
                break;
            case AsyncRemoteLocalControl:
                answer = frame(AsyncRemoteLocalResponse, 0, 0);
                break;
            default:
                answer = frame(Error, 1, 0, "not an asynchronous channel message");
                break;
            }
            if (!sendAll(fd, answer)) {
                return false;
            }
            inbox.consume(kHeaderSize + payload.size());
            pending = inbox.pending();
        }
        if (!inbox.receive(fd)) {
            return false;
        }
    }
}

} // namespace

BenchServer::BenchServer()
{
    const std::string size = std::to_string(kBlockSize);
    // Room for '#', the single digit that counts the length's digits, the length, the data and the
    // newline. For 16 MiB the answer starts with #816777216 and is 16777227 bytes long. It is
    // complete before the listeners start, so the handlers read it without a lock.
    m_blockAnswer.reserve(2 + size.size() + kBlockSize + 1);
    m_blockAnswer += '#';
    m_blockAnswer += std::to_string(size.size());
    m_blockAnswer += size;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        m_blockAnswer += static_cast<char>('A' + i % 26);
    }
    m_blockAnswer += '\n';
    m_hislipPort = m_listeners.listen(0, [this](int fd) { serveHislip(fd); });
    m_plainPort = m_listeners.listen(0, [this](int fd) { servePlain(fd); });
    m_listeners.start();
}

void BenchServer::servePlain(int fd)
{
    Inbox inbox;
    while (inbox.receive(fd)) {
        for (;;) {
            // One receive may bring several lines or part of one: every complete line is answered
            // in order, and an unfinished one stays in the inbox.
            const std::string_view pending = inbox.pending();
            const std::size_t end = pending.find('\n');
            if (end == std::string_view::npos) {
                break;
            }
            const std::string_view line = pending.substr(0, end);
            const std::string_view answer =
                line.starts_with("BLOCK?") ? std::string_view(m_blockAnswer) : kIdentity;
            if (!sendAll(fd, answer)) {
                return;
            }
            inbox.consume(end + 1);
        }
    }
}

void BenchServer::serveHislip(int fd)
{
    Inbox inbox;
    while (inbox.pending().size() < kHeaderSize) {
        if (!inbox.receive(fd)) {
            return;
        }
    }
    const std::optional<Header> first = parseHeader(inbox.pending());
    if (!first || inbox.pending().size() - kHeaderSize < first->length) {
        return; // an opening in one message, or none
    }
    // Bytes that came in behind the opening stay pending, and both channel loops look at them
    // before they receive.
    inbox.consume(kHeaderSize + first->length);
    if (first->type == AsyncInitialize) {
        const std::shared_ptr<Session> session =
            sessions().find(static_cast<std::uint16_t>(first->parameter & 0xFFFF));
        if (session && sendAll(fd, frame(AsyncInitializeResponse, 0, 0x5858))) {
            serveAsync(fd, inbox, session);
        }
        return;
    }
    if (first->type != Initialize) {
        return;
    }
    const auto [id, session] = sessions().open();
    // The upper half of the parameter is the client's protocol version, and the lower of the two
    // sides' is agreed. A client offering 0x0200 as session 1 is answered with 0x02000001.
    const std::uint32_t version = std::min<std::uint32_t>(first->parameter >> 16, 0x0200);
    if (!sendAll(fd, frame(InitializeResponse, 0, (version << 16) | id))) {
        sessions().close(id);
        return;
    }
    // Every header of the longest answer, made per query: only the MessageID changes.
    std::vector<char> heads;
    std::vector<iovec> pieces;
    std::string command;
    // Sends the answer to the collected command as Data messages closed by one DataEnd, all
    // carrying the query's MessageID. The payloads are not copied: the pieces point straight at
    // the answer's bytes.
    const auto answer = [&](std::uint32_t messageId) {
        const std::string_view bytes =
            command.starts_with("BLOCK?") ? std::string_view(m_blockAnswer) : kIdentity;
        // The limit counts the header too, so a payload gets that much less. At the default
        // 1048576 and a 16-byte header a payload is 1048560 bytes, and the 16777227-byte block
        // takes 17 messages, the last with 267 bytes.
        const std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(session->clientMaximum, kDefaultMaximum) - kHeaderSize);
        const std::size_t count = std::max<std::size_t>(1, (bytes.size() + piece - 1) / piece);
        // Sized before the loop because the pieces keep pointers into it; growing it later could
        // move the headers from under them.
        heads.resize(count * kHeaderSize);
        pieces.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = i * piece;
            const std::size_t size = std::min(piece, bytes.size() - at);
            const bool last = i + 1 == count;
            putHeader(heads.data() + i * kHeaderSize, last ? DataEnd : Data, 0, messageId, size);
            pieces.push_back({heads.data() + i * kHeaderSize, kHeaderSize});
            pieces.push_back({const_cast<char*>(bytes.data()) + at, size});
        }
        return sendAll(fd, pieces.data(), pieces.size());
    };
    for (bool open = true; open;) {
        std::string_view pending = inbox.pending();
        while (open && pending.size() >= kHeaderSize) {
            const std::optional<Header> header = parseHeader(pending);
            if (!header) {
                open = false;
                break;
            }
            if (pending.size() - kHeaderSize < header->length) {
                break;
            }
            const std::string_view payload = pending.substr(kHeaderSize, header->length);
            switch (header->type) {
            case Data:
                // A command may span several Data messages; it is answered only when DataEnd
                // brings its last part.
                command.append(payload);
                break;
            case DataEnd:
                command.append(payload);
                open = answer(header->parameter);
                command.clear();
                break;
            case DeviceClearComplete:
                // A half-received command is dropped, so it cannot run into the next one. The
                // acknowledgement echoes bit 0 of the control code, HiSLIP's choice of overlapped
                // mode.
                command.clear();
                open = sendAll(fd, frame(DeviceClearAcknowledge, header->control & 1, 0));
                break;
            case Trigger:
                // Consumed without a reply.
                break;
            default:
                open = sendAll(fd, frame(Error, 1, 0, "not a synchronous channel message"));
                break;
            }
            inbox.consume(kHeaderSize + payload.size());
            pending = inbox.pending();
        }
        // After a failed send or a bad header the receive is skipped, so the handler goes straight
        // to closing the session instead of waiting for more bytes.
        open = open && inbox.receive(fd);
    }
    sessions().close(id);
}

} // namespace hislip_bench
