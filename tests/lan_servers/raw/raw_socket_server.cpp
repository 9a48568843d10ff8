/*
 * Runs an emulated instrument behind a listening TCP socket, with one thread that accepts and one
 * for each connection. A connection's thread loops on poll: received bytes go through its own
 * MessageFramer, whole messages to its own Answerer, and the Answerer's bytes back to the client,
 * shaped by the fault the connection started with. An eventfd, written once and never read, wakes
 * the threads so that the destructor can join them. The connection list is changed under a mutex,
 * while the fault and the counters are atomics.
 */
#include "raw_socket_server.h"

#include "emulated_instrument.h"
#include "message_framer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kOversize = 4 * 1024 * 1024;

struct FaultName {
    const char* name;
    RawFault fault;
};
constexpr FaultName kFaultNames[] = {
    {"none", RawFault::None},
    {"drop", RawFault::DropMidAnswer},
    {"reset", RawFault::ResetMidAnswer},
    {"never-answer", RawFault::NeverAnswer},
    {"silent", RawFault::Silent},
    {"garbage", RawFault::Garbage},
    {"oversize", RawFault::Oversize},
};

bool bindListener(const std::string& address, std::uint16_t port, int& listener)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it picks the family.
    // inet_pton takes numeric addresses only: "localhost" fails here.
    if (address.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
            return false;
        }
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) {
            return false;
        }
        length = sizeof v4;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, 64) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    listener = fd;
    return true;
}

// Asks the kernel for the port, since a requested port of 0 leaves the choice to it.
std::uint16_t boundPort(int listener)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

// Only sets the option: the reset itself happens when the connection's thread closes the
// descriptor after serve() returns.
void resetConnection(int fd)
{
    const linger abortive{1, 0}; // close sends RST, not FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Xorshift bytes from a fixed, nonzero seed (zero would stay zero), so each call of the same
// length gives the same bytes. Line feeds become 0x7F, so a client that waits for one finds no
// end.
std::string garbage(std::size_t length)
{
    std::string bytes(length, '\0');
    std::uint32_t state = 0x2545F491u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xFF);
        if (byte == '\n') {
            byte = '\x7F';
        }
    }
    return bytes;
}

// One connection's instrument: what it owes the client, shaped by the fault.
class Answerer {
  public:
    Answerer(const std::string& identity, RawFault fault) : m_instrument(identity), m_fault(fault)
    {
    }

    void onMessage(const std::string& message)
    {
        switch (m_fault) {
        case RawFault::Garbage:
            m_outbox += garbage(1024);
            return;
        case RawFault::Oversize:
            // 4194303 letters and the line feed make exactly 4 MiB.
            m_outbox += std::string(kOversize - 1, 'O') + '\n';
            return;
        default:
            // On a socket the bus trigger is a command of its own.
            if (message == "*TRG") {
                m_instrument.onTrigger();
            } else {
                m_instrument.onMessage(message);
            }
        }
    }

    bool owes() const { return !m_outbox.empty() || m_instrument.hasOutput(); }

    // The next bytes to send, taking the instrument's answer a piece at a time.
    std::string_view nextBytes()
    {
        // Refills only an empty outbox, so what a partial send left behind goes out first and in
        // order.
        if (m_outbox.empty() && m_instrument.hasOutput()) {
            EmulatedInstrument::StreamPiece piece = m_instrument.takeBytes(kPiece);
            m_outbox = std::move(piece.bytes);
            // No END on a socket: an answer ends with a line feed, as raw-socket
            // instruments end theirs.
            if (piece.endOfMessage && (m_outbox.empty() || m_outbox.back() != '\n')) {
                m_outbox += '\n';
            }
        }
        // The view points into m_outbox and holds only until sent() or onMessage() changes that
        // string.
        return m_outbox;
    }
    void sent(std::size_t count)
    {
        m_outbox.erase(0, count);
        m_sentOfAnswer += count;
    }
    std::size_t sentOfAnswer() const { return m_sentOfAnswer; }

    void idle() { m_instrument.completeOperations(std::chrono::steady_clock::now()); }
    // The timeout for the poll in serve(): -1 waits without limit when no operation is pending, 0
    // returns at once when one is overdue. Rounding up keeps poll from waking just before the due
    // time and spinning: 1.2 ms left gives 2.
    int pollTimeoutMs() const
    {
        const auto due = m_instrument.operationDue();
        if (!due) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    }

  private:
    EmulatedInstrument m_instrument;
    RawFault m_fault;
    std::string m_outbox;
    std::size_t m_sentOfAnswer = 0;
};

} // namespace

bool parseRawFault(const std::string& name, RawFault& fault)
{
    for (const FaultName& known : kFaultNames) {
        if (name == known.name) {
            fault = known.fault;
            return true;
        }
    }
    return false;
}

RawSocketServer::RawSocketServer(Options options)
    : m_options(std::move(options)), m_fault(m_options.fault)
{
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!bindListener(m_options.bindAddress, m_options.port, m_listener)) {
        // No thread is started without a listener; the destructor's joinable() check allows for
        // that.
        m_listener = -1;
        return;
    }
    m_port = boundPort(m_listener);
    // Started last, because the loop uses m_listener and m_stop as soon as it runs.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

RawSocketServer::~RawSocketServer()
{
    const std::uint64_t one = 1;
    // As no thread reads the eventfd, it stays readable, and this one write wakes the acceptor and
    // every connection.
    [[maybe_unused]] const ssize_t wrote = ::write(m_stop, &one, sizeof one);
    // The acceptor goes first: it is the thread that adds and removes connections, so once it has
    // ended the list can be walked without the mutex.
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    for (Connection& connection : m_connections) {
        connection.thread.join();
    }
    // The descriptors are closed after the joins, since the threads poll them until they end.
    if (m_listener >= 0) {
        ::close(m_listener);
    }
    ::close(m_stop);
}

void RawSocketServer::acceptLoop()
{
    for (;;) {
        pollfd watched[] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        ++m_accepted;
        ++m_open;
        joinEnded();
        // Shared by the thread and its list entry, so the flag stays put when the vector moves its
        // entries.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Taken only after joinEnded() has returned, because that locks the same mutex, which is
        // not recursive.
        const std::lock_guard guard(m_mutex);
        m_connections.push_back({std::thread([this, connection, ended] {
                                     serve(connection);
                                     ::close(connection);
                                     // The flag is set last, after the close and the count, so the
                                     // join in joinEnded() waits only for the lambda to return.
                                     --m_open;
                                     *ended = true;
                                 }),
                                 ended});
    }
}

void RawSocketServer::joinEnded()
{
    const std::lock_guard guard(m_mutex);
    std::erase_if(m_connections, [](Connection& connection) {
        if (!*connection.ended) {
            return false;
        }
        // The join must come before the entry is erased: destroying a thread that is still
        // joinable ends the process.
        connection.thread.join();
        return true;
    });
}

void RawSocketServer::serve(int connection)
{
    // Read once, so a later setFault() does not change a connection already being served.
    const RawFault fault = m_fault;
    Answerer answerer(m_options.identity, fault);
    MessageFramer framer;
    std::string received(kPiece, '\0');
    const bool reads = fault != RawFault::Silent;
    const bool answers = fault != RawFault::Silent && fault != RawFault::NeverAnswer;
    const bool cutsAnswer = fault == RawFault::DropMidAnswer || fault == RawFault::ResetMidAnswer;
    for (;;) {
        // POLLOUT is asked for only while something is owed; an idle socket is nearly always
        // writable and would make poll return at once, round after round.
        const bool sending = answers && answerer.owes();
        pollfd watched[] = {
            {connection, static_cast<short>((reads ? POLLIN : 0) | (sending ? POLLOUT : 0)), 0},
            {m_stop, POLLIN, 0}};
        if (::poll(watched, 2, answerer.pollTimeoutMs()) < 0 && errno != EINTR) {
            return;
        }
        // Runs at every wake, because the poll's timeout is the time until the next operation
        // falls due.
        answerer.idle();
        if (watched[1].revents != 0) {
            return;
        }
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && reads) {
            const ssize_t got = ::recv(connection, received.data(), received.size(), MSG_DONTWAIT);
            // 0 means the client has closed its side, which ends the connection even if an answer
            // is still owed. EAGAIN and EINTR only mean nothing was read this time.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                return;
            }
            if (got > 0) {
                for (const std::string& message :
                     framer.feed(std::string_view(received.data(), static_cast<size_t>(got)))) {
                    answerer.onMessage(message);
                }
            }
        }
        if ((watched[0].revents & POLLOUT) != 0 && sending) {
            std::string_view bytes = answerer.nextBytes();
            // With 10 bytes ready 5 go out; max keeps at least one, so a piece of a single byte is
            // still sent.
            if (cutsAnswer) {
                // Half of the first piece, then the connection ends.
                bytes = bytes.substr(0, std::max<std::size_t>(bytes.size() / 2, 1));
                [[maybe_unused]] const ssize_t wrote =
                    ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (fault == RawFault::ResetMidAnswer) {
                    resetConnection(connection);
                }
                return;
            }
            // MSG_DONTWAIT keeps a slow client from blocking the thread, which must go on reading
            // and watching m_stop. MSG_NOSIGNAL turns a broken connection into an error instead of
            // a SIGPIPE that would end the process.
            const ssize_t wrote =
                ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
            if (wrote > 0) {
                answerer.sent(static_cast<std::size_t>(wrote));
            }
        }
    }
}
