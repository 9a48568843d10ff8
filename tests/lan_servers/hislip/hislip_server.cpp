/*
 * Emulates HiSLIP instruments on a loopback TCP port. A single thread polls all connections,
 * gathers the bytes received, cuts them into messages and dispatches these by channel; instrument
 * answers are queued in pieces and sent as the client takes them. Initialize creates a session,
 * and AsyncInitialize joins a second connection to it by session number. Each session has an
 * instrument of its own, but access and locks are decided by looking at all the others. A message
 * that must wait stays in its buffer and is tried again in a later round. Options make the server
 * fail or deviate at chosen steps.
 */
#include "hislip_server.h"

#include "emulated_instrument.h"
#include "hislip_server_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace hislip_server {

namespace {

using Clock = std::chrono::steady_clock;

// A client may send this much before the maximum message size is agreed; beyond it the
// connection is ended rather than held in memory.
constexpr std::uint64_t kLargestBuffered = std::uint64_t{64} << 20;
// Answer pieces are made as the client takes them: no more than this waits to go out.
constexpr std::size_t kQueuedAnswerBytes = std::size_t{4} << 20;
// Size of one receive, and also the amount of handled input after which a connection's buffer is
// compacted.
constexpr std::size_t kReceiveChunk = std::size_t{256} << 10;

// The IEEE 488.2 remote/local requests, as the emulated instrument takes them (USB488's codes).
constexpr std::uint8_t kRenControl = 160;
constexpr std::uint8_t kGoToLocal = 161;
constexpr std::uint8_t kLocalLockout = 162;

// FatalError and Error codes.
constexpr std::uint8_t kFatalPoorlyFormedHeader = 1;
constexpr std::uint8_t kFatalNoBothChannels = 2;
constexpr std::uint8_t kFatalInvalidInitialization = 3;
constexpr std::uint8_t kFatalUnidentified = 0;
constexpr std::uint8_t kErrorUnrecognizedType = 1;
constexpr std::uint8_t kErrorUnrecognizedVendorMessage = 3;
constexpr std::uint8_t kErrorMessageTooLarge = 4;

// AsyncLockResponse codes.
constexpr std::uint8_t kLockFailure = 0;
// Sent both for a lock granted and for an exclusive lock released; the release of a shared lock
// has a code of its own.
constexpr std::uint8_t kLockSuccess = 1;
constexpr std::uint8_t kLockSharedReleased = 2;
constexpr std::uint8_t kLockError = 3;

// Declared ahead because connections and sessions point at each other.
struct Session;

// One message waiting to go out: its header and payload apart, so a large answer piece is
// never copied behind its header.
struct Outgoing {
    // Short control messages are queued whole in `head`, with `body` left empty.
    std::string head;
    std::string body;
    std::size_t size() const { return head.size() + body.size(); }
};

// One TCP connection, which may be either channel of a session. Sessions and the poll loop keep
// pointers to it, so it must stay at its place in the list until the end of a round.
struct Connection {
    int fd = -1;
    std::string in;
    std::size_t inStart = 0; // bytes of `in` already handled
    std::deque<Outgoing> out;
    // Bytes of the first queued message already on the wire. It is less than that message's size,
    // and 0 when the queue is empty.
    std::size_t frontSent = 0;
    // Null before the first message and again once the session has ended, so it is checked before
    // use.
    Session* session = nullptr;
    // Set by Initialize. False also holds for a connection that has not introduced itself, which
    // is why `session` is tested along with it.
    bool synchronous = false;
    bool closing = false; // closes once `out` is sent
    // A mark for the end of the round, when serve() closes the descriptor and removes the entry.
    // Removing it earlier would leave dangling pointers in `polled`.
    bool closed = false;

    // A view into `in`, valid until that string is next appended to, erased or cleared.
    std::string_view pending() const { return std::string_view(in).substr(inStart); }
    void queue(std::string message) { out.push_back({std::move(message), {}}); }
    void queue(std::string head, std::string body)
    {
        out.push_back({std::move(head), std::move(body)});
    }
    // What is still to be sent: messages of 100 and 50 bytes with 30 gone leave 120.
    std::size_t queuedBytes() const
    {
        std::size_t total = 0;
        for (const Outgoing& message : out) {
            total += message.size();
        }
        return total - frontSent;
    }
    // Drops what has not begun to go out (a message half sent stays whole on the wire).
    void dropUnsent()
    {
        if (out.empty()) {
            return;
        }
        // The rest of a message already begun must follow, or the client would read the next
        // header from the middle of a payload.
        const std::size_t keep = frontSent > 0 ? 1 : 0;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(keep), out.end());
    }
};

// A lock that could not be answered on arrival. It is exclusive when the client sent no key; at
// `due` it is refused if still not granted.
struct LockRequest {
    bool exclusive = true;
    std::string key;
    Clock::time_point due;
};

// State of one client across both its channels. Only when both pointers are null is it removed
// from the list.
struct Session {
    explicit Session(std::uint16_t sessionId, std::string identity)
        : id(sessionId), instrument(std::move(identity))
    {
    }
    std::uint16_t id;
    EmulatedInstrument instrument;
    Connection* sync = nullptr;
    Connection* async = nullptr;
    bool overlapped = false;
    bool clearing = false; // between AsyncDeviceClear and DeviceClearComplete
    // One mebibyte is assumed until the client announces its own limit.
    std::uint64_t clientMaximum = std::uint64_t{1} << 20;
    std::string message; // the Data pieces of the message coming in
    // Set while the instrument's answer has pieces left to take; transmit() makes more of them as
    // long as it holds.
    bool answering = false;
    // The id of the message that asked, repeated in each piece so that the client can match the
    // answer.
    std::uint32_t answerId = 0;
    bool firstPiece = false;
    // An answer went out whole and the client has not yet said (RMT-delivered) that the
    // program read it: the status byte still shows MAV.
    bool answerUndelivered = false;
    bool exclusiveLock = false;
    // The key, kept for as long as the shared lock is held.
    std::optional<std::string> sharedKey;
    std::optional<LockRequest> lockWanted;
    bool lockUnanswered = false; // lockNeverGranted: a request that is left hanging
    bool blocked = false;        // its next message waits for the lock or the answer
};

} // namespace

// Turns one word into one option. An unknown word or fatal step gives false and leaves the options
// unchanged.
bool applyOption(ServerOptions& options, const std::string& word)
{
    static const std::pair<const char*, FatalStep> steps[] = {
        {"initialize", FatalStep::Initialize},
        {"async-initialize", FatalStep::AsyncInitialize},
        {"max-message-size", FatalStep::MaximumMessageSize},
        {"data", FatalStep::Data},
        {"clear", FatalStep::DeviceClear},
        {"lock", FatalStep::Lock},
        {"status", FatalStep::StatusQuery},
    };
    const std::string fatal = "fatal-at=";
    // A search limited to position 0 is a prefix test: "fatal-at=lock" leaves "lock" to be looked
    // up.
    if (word.rfind(fatal, 0) == 0) {
        for (const auto& [name, step] : steps) {
            if (word.substr(fatal.size()) == name) {
                options.fatalAt = step;
                return true;
            }
        }
        return false;
    }
    if (word == "version=1.0") {
        // Major version in the high byte, minor in the low one, so that versions compare as plain
        // numbers.
        options.version = 0x0100;
    } else if (word == "version=2.0") {
        options.version = 0x0200;
    } else if (word == "overlapped") {
        options.prefersOverlapped = true;
    } else if (word == "max-message-256") {
        options.maximumMessageSize = 256;
    } else if (word == "stale-id") {
        options.staleMessageId = true;
    } else if (word == "request-between-pieces") {
        options.requestBetweenPieces = true;
    } else if (word == "lock-never-granted") {
        options.lockNeverGranted = true;
    } else {
        return false;
    }
    return true;
}

// Once the thread runs, the lists belong to it alone: the constructor finishes listen() before
// starting it, and the destructor joins it before touching them.
struct Server::Impl {
    explicit Impl(const ServerOptions& serverOptions) : options(serverOptions) {}

    ServerOptions options;
    int listenFd = -1;
    int stopFd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    // Lists rather than vectors, as adding or removing one element leaves pointers to the others
    // valid.
    std::list<Connection> connections;
    std::list<Session> sessions;
    std::uint16_t nextSessionId = 1;
    std::vector<char> scratch = std::vector<char>(kReceiveChunk); // what one recv brings

    bool listen();
    void serve();
    void accept();
    void receive(Connection& connection);
    void transmit(Connection& connection);
    void handle(Connection& connection);
    bool handleOne(Connection& connection, const Header& header, std::string_view payload);
    bool handleFirst(Connection& connection, const Header& header, std::string_view payload);
    bool handleSync(Session& session, const Header& header, std::string_view payload);
    void handleAsync(Session& session, const Header& header, std::string_view payload);
    void makeAnswer(Session& session);
    void fatal(Connection& connection, std::uint8_t code, std::string_view text);
    void fatalSession(Session& session, std::string_view text);
    void endSession(Session& session);
    void tellRequests(Session& session);
    bool hasAccess(const Session& session) const;
    bool mayLock(const Session& session, const LockRequest& request) const;
    void grantLocks(Clock::time_point now);
    std::optional<Clock::time_point> nextDue() const;
};

// Any failed step returns false; descriptors opened until then stay in the members for the
// destructor to close.
bool Server::Impl::listen()
{
    // Non-blocking, because accept() loops until the kernel reports that no client is left
    // waiting.
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 16) != 0) {
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    // Read back from the socket: with option port 0 the kernel chooses the number.
    port = ntohs(address.sin_port);
    // Lets the destructor interrupt a poll that may have no timeout.
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    return stopFd >= 0;
}

// Each round builds the poll set, moves bytes, completes timed operations, settles locks, retries
// waiting messages and then removes what has ended. The order matters: locks are settled before
// the retries that depend on them, and removal comes last.
void Server::Impl::serve()
{
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (;;) {
        // The first two places are fixed, so connection i is found at index i + 2.
        fds.assign({pollfd{listenFd, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}});
        polled.clear();
        for (Connection& connection : connections) {
            short events = 0;
            // A blocked synchronous channel is not watched for input. Its unread bytes would make
            // poll return at once, round after round.
            const bool waits = connection.session != nullptr && connection.synchronous &&
                               connection.session->blocked;
            if (!waits && !connection.closing) {
                events |= POLLIN;
            }
            // Room to write matters even with an empty queue, because transmit() makes the next
            // pieces itself.
            const bool answers = connection.synchronous && connection.session != nullptr &&
                                 connection.session->answering;
            if (!connection.out.empty() || answers) {
                events |= POLLOUT;
            }
            fds.push_back(pollfd{connection.fd, events, 0});
            polled.push_back(&connection);
        }
        int timeoutMs = -1;
        if (const auto due = nextDue()) {
            // Rounded up, or the last fraction of a millisecond would become a timeout of 0 and
            // the loop would spin until the due time: 1.2 ms gives 2. The clamp keeps past times
            // at 0 and the value within an int.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        // Connections accepted now are not in `polled`; they are watched from the next round.
        if (fds[0].revents != 0) {
            accept();
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Connection& connection = *polled[i];
            const short got = fds[i + 2].revents;
            // Hang-ups and errors are reported without being asked for, so a blocked or closing
            // connection also gets here; recv then tells what happened. `closed` is tested again
            // because work on an earlier connection may have set it.
            if (!connection.closed && (got & (POLLIN | POLLHUP | POLLERR)) != 0) {
                receive(connection);
            }
            if (!connection.closed && (got & POLLOUT) != 0) {
                transmit(connection);
            }
        }
        const auto now = Clock::now();
        for (Session& session : sessions) {
            // An operation that finishes may raise a service request, which has to be passed on
            // without any message from the client.
            if (session.instrument.operationDue() && *session.instrument.operationDue() <= now) {
                session.instrument.completeOperations(now);
                tellRequests(session);
            }
        }
        grantLocks(now);
        for (Connection& connection : connections) {
            if (!connection.closed && connection.session != nullptr &&
                !connection.session->blocked) {
                handle(connection); // a message that waited for a lock or an answer
            }
        }
        // No pointer to a connection collected in this round is used beyond this point, so entries
        // can go and their descriptors be closed.
        connections.remove_if([](const Connection& connection) {
            if (connection.closed) {
                ::close(connection.fd);
            }
            return connection.closed;
        });
        // Runs after the connections are gone through; a session with either channel attached
        // stays.
        sessions.remove_if([](const Session& session) {
            return session.sync == nullptr && session.async == nullptr;
        });
    }
}

// Earliest moment at which something happens without input: a lock request running out or an
// instrument operation ending. Empty means that poll may wait indefinitely.
std::optional<Clock::time_point> Server::Impl::nextDue() const
{
    std::optional<Clock::time_point> due;
    const auto earlier = [&](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
    for (const Session& session : sessions) {
        if (session.lockWanted) {
            earlier(session.lockWanted->due);
        }
        if (session.instrument.operationDue()) {
            earlier(*session.instrument.operationDue());
        }
    }
    return due;
}

// Takes all waiting clients in one go. Any error ends the loop, including the usual one that says
// there are no more.
void Server::Impl::accept()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // Small replies go out at once instead of being held back to be merged with later data.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Connection& connection = connections.emplace_back();
        connection.fd = fd;
    }
}

// Takes in what one recv brings, handles the complete messages and sends the replies without
// waiting for another poll.
void Server::Impl::receive(Connection& connection)
{
    for (;;) {
        const ssize_t got = ::recv(connection.fd, scratch.data(), scratch.size(), 0);
        if (got > 0) {
            // One receive per turn: a session waiting for a lock stops taking bytes in, as an
            // instrument that is not reading does, and the client's sends back up.
            connection.in.append(scratch.data(), static_cast<std::size_t>(got));
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // Closed or reset: the session ends with either of its channels.
        connection.closed = true;
        // Detaches the other channel as well and releases the locks.
        if (connection.session != nullptr) {
            endSession(*connection.session);
        }
        return;
    }
    handle(connection);
    // What the messages asked for goes out at once, on either channel of the session.
    Session* session = connection.session;
    if (!connection.closed) {
        transmit(connection);
    }
    // The pointer was read after handle(), which may have created or detached the session. It
    // stays usable even if the transmit above ended the session, since sessions are removed at the
    // end of the round.
    if (session != nullptr) {
        for (Connection* channel : {session->sync, session->async}) {
            if (channel != nullptr && channel != &connection && !channel->closed) {
                transmit(*channel);
            }
        }
    }
}

// Tops up the queue with answer pieces, then sends until the queue is empty or the socket is full.
void Server::Impl::transmit(Connection& connection)
{
    Session* session = connection.session;
    if (connection.synchronous && session != nullptr) {
        // Refilling stops at 4 MiB queued, so a very long answer is produced at the pace at which
        // the client reads.
        while (session->answering && connection.queuedBytes() < kQueuedAnswerBytes) {
            makeAnswer(*session);
        }
    }
    while (!connection.out.empty()) {
        // Several messages, header and payload, in one system call.
        constexpr std::size_t kMostPieces = 16;
        iovec pieces[kMostPieces];
        std::size_t count = 0;
        // Bytes already sent are skipped across header and payload. With a 16-byte head, a
        // 100-byte body and 20 sent, the head is passed over and the body goes from offset 4, 96
        // bytes.
        std::size_t skip = connection.frontSent;
        for (const Outgoing& message : connection.out) {
            for (const std::string* part : {&message.head, &message.body}) {
                if (skip >= part->size()) {
                    skip -= part->size();
                    continue;
                }
                if (count < kMostPieces) {
                    // iovec has no const form; sendmsg reads through the pointer and does not
                    // write.
                    pieces[count++] = {const_cast<char*>(part->data()) + skip, part->size() - skip};
                }
                skip = 0;
            }
            if (count >= kMostPieces) {
                break;
            }
        }
        msghdr header{};
        header.msg_iov = pieces;
        header.msg_iovlen = count;
        // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise SIGPIPE
        // would end the process.
        const ssize_t sent = ::sendmsg(connection.fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full socket is no failure: the queue stays and poll reports when there is room.
            // Any other error ends the session.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                connection.closed = true;
                if (session != nullptr) {
                    endSession(*session);
                }
            }
            return;
        }
        // Counted from the start of the first message. With 20 sent of 116 and 120 more now, 140
        // covers that message and leaves 24 as the progress in the next.
        std::size_t left = connection.frontSent + static_cast<std::size_t>(sent);
        while (!connection.out.empty() && left >= connection.out.front().size()) {
            left -= connection.out.front().size();
            connection.out.pop_front();
        }
        connection.frontSent = left;
        // With nothing partly sent but messages left, the limit of 16 pieces may have cut the
        // batch short, so the loop sends again.
        if (!connection.out.empty() && left > 0) {
            return; // the kernel took what it could
        }
    }
    // Reached with an empty queue, so a final FatalError has been handed to the kernel before the
    // connection is shut down.
    if (connection.closing) {
        ::shutdown(connection.fd, SHUT_RDWR);
        connection.closed = true;
    }
}

// Takes one piece from the instrument and queues it on the synchronous channel, which must be
// attached. Callers repeat it while `answering` holds.
void Server::Impl::makeAnswer(Session& session)
{
    Connection& sync = *session.sync;
    // Keep the header out of the client's largest message, whichever way it counts it.
    const std::size_t piece = static_cast<std::size_t>(
        std::max<std::uint64_t>(session.clientMaximum, kHeaderSize + 1) - kHeaderSize);
    // With HiSLIP's 16-byte header, a client maximum of 256 gives pieces of 240 bytes. The lower
    // bound leaves at least 1 byte, so the answer advances even with an announced maximum of 0.
    EmulatedInstrument::StreamPiece taken = session.instrument.takeBytes(piece);
    if (session.firstPiece && options.staleMessageId) {
        // HiSLIP ids go up in steps of 2, so this looks like an answer to the message before; a
        // client should discard it and read on.
        sync.queue(frame(DataEnd, 0, session.answerId - 2, "stale\n"));
    }
    if (!taken.bytes.empty() || taken.endOfMessage) {
        // Read before the bytes are moved, as the order in which the call's arguments are
        // evaluated is not fixed.
        const std::uint64_t length = taken.bytes.size();
        sync.queue(frameHeader(taken.endOfMessage ? DataEnd : Data, 0, session.answerId, length),
                   std::move(taken.bytes));
    }
    // Only an answer of several pieces qualifies: the first must not be the last.
    if (session.firstPiece && options.requestBetweenPieces && !taken.endOfMessage &&
        session.async != nullptr) {
        session.async->queue(frame(AsyncServiceRequest, 0x40 | session.instrument.serialPoll(), 0));
    }
    session.firstPiece = false;
    session.answerUndelivered = session.answerUndelivered || taken.endOfMessage;
    // An instrument that runs out without marking an end also finishes the answer, or the callers'
    // loops would not stop.
    if (taken.endOfMessage || !session.instrument.hasOutput()) {
        session.answering = false;
        // The next message may have waited for this answer. If it waited for a lock, handleSync
        // blocks it again on the retry.
        session.blocked = false;
    }
}

// Handles complete messages in order, and stops at a partial one, at one that must wait or when
// the connection ends.
void Server::Impl::handle(Connection& connection)
{
    while (!connection.closed && !connection.closing) {
        if (connection.session != nullptr && connection.synchronous &&
            connection.session->blocked) {
            break;
        }
        const std::string_view pending = connection.pending();
        if (pending.size() < kHeaderSize) {
            break;
        }
        const std::optional<Header> header = parseHeader(pending);
        if (!header) {
            fatal(connection, kFatalPoorlyFormedHeader, "no HS prologue");
            break;
        }
        // Judged from the header alone, before the payload is awaited, so the buffer does not grow
        // toward a length that will be refused.
        if (header->length > std::max(options.maximumMessageSize, kLargestBuffered)) {
            fatal(connection, kFatalUnidentified, "message longer than anything buffered");
            break;
        }
        // Written as a subtraction, which cannot wrap since a full header is present; adding a
        // 64-bit length could overflow.
        if (pending.size() - kHeaderSize < header->length) {
            break;
        }
        const std::string_view payload =
            pending.substr(kHeaderSize, static_cast<std::size_t>(header->length));
        if (!handleOne(connection, *header, payload)) {
            break; // waits: the message stays until it can be handled
        }
        // Moved on after handling, because `payload` points into the buffer and a message that
        // waits must be found again.
        connection.inStart += kHeaderSize + payload.size();
    }
    if (connection.inStart > 0 && connection.inStart == connection.in.size()) {
        connection.in.clear();
        connection.inStart = 0;
    } else if (connection.inStart > kReceiveChunk) {
        // Erasing shifts the remaining bytes, so it is put off until more than 256 KiB have been
        // handled rather than done for each message.
        connection.in.erase(0, connection.inStart);
        connection.inStart = 0;
    }
}

// False leaves the message in the buffer for a later try, true consumes it. Of the handlers,
// handleSync alone can ask to wait.
bool Server::Impl::handleOne(Connection& connection, const Header& header, std::string_view payload)
{
    if (connection.session == nullptr) {
        return handleFirst(connection, header, payload);
    }
    Session& session = *connection.session;
    // Checked ahead of the channel split, as either side of a session may carry it.
    if (header.type == FatalError) {
        endSession(session);
        return true;
    }
    if (header.type == Error) {
        return true; // the client saw something it did not like; the session goes on
    }
    if (connection.synchronous) {
        return handleSync(session, header, payload);
    }
    handleAsync(session, header, payload);
    return true;
}

// The first message decides which channel a connection becomes. Whatever the outcome, it is
// consumed; a refusal queues FatalError and marks the connection for closing.
bool Server::Impl::handleFirst(Connection& connection, const Header& header,
                               std::string_view payload)
{
    if (header.type == Initialize) {
        if (options.fatalAt == FatalStep::Initialize) {
            fatal(connection, kFatalUnidentified, "told to fail at Initialize");
            return true;
        }
        std::string subAddress(payload);
        if (subAddress.empty()) {
            subAddress = "hislip0";
        }
        bool known = false;
        // Valid names run from "hislip0" to one below the configured count: with 2, "hislip2" is
        // refused.
        for (int i = 0; i < options.subAddresses; ++i) {
            known = known || subAddress == "hislip" + std::to_string(i);
        }
        if (!known) {
            fatal(connection, kFatalInvalidInitialization, "no such sub-address");
            return true;
        }
        // The client's version is in the upper half of the parameter. The lower of the two
        // versions is used, so neither side gets messages it does not know.
        const std::uint16_t clientVersion = static_cast<std::uint16_t>(header.parameter >> 16);
        const std::uint16_t version = std::min(clientVersion, options.version);
        Session& session = sessions.emplace_back(nextSessionId++, "BenchTalk,Emulated HiSLIP," +
                                                                      subAddress + ",1.0");
        session.overlapped = options.prefersOverlapped;
        session.sync = &connection;
        connection.session = &session;
        connection.synchronous = true;
        // Version above, session number below: version 0x0100 with session 3 gives 0x01000003. The
        // client returns that number in AsyncInitialize.
        connection.queue(frame(InitializeResponse, options.prefersOverlapped ? 1 : 0,
                               (std::uint32_t{version} << 16) | session.id));
        return true;
    }
    if (header.type == AsyncInitialize) {
        const std::uint16_t id = static_cast<std::uint16_t>(header.parameter & 0xFFFF);
        const auto found = std::find_if(sessions.begin(), sessions.end(), [&](const Session& s) {
            // A session that already has its second channel does not match, so a further
            // connection cannot take it over.
            return s.id == id && s.async == nullptr && s.sync != nullptr;
        });
        if (found == sessions.end()) {
            fatal(connection, kFatalInvalidInitialization, "no session waits for this channel");
            return true;
        }
        if (options.fatalAt == FatalStep::AsyncInitialize) {
            // This connection is not yet part of the session, so the waiting synchronous channel
            // has to be told separately; that second call also ends the session.
            fatal(connection, kFatalUnidentified, "told to fail at AsyncInitialize");
            fatal(*found->sync, kFatalUnidentified, "told to fail at AsyncInitialize");
            return true;
        }
        found->async = &connection;
        connection.session = &*found;
        connection.queue(frame(AsyncInitializeResponse, 0, 0x5858)); // vendor "XX"
        return true;
    }
    fatal(connection, kFatalNoBothChannels, "the first message must initialize the channel");
    return true;
}

// Returns false when the message has to wait for a lock or for the previous answer. The checks at
// the top concern data and triggers; the clear handshake passes even while another session holds
// the lock.
bool Server::Impl::handleSync(Session& session, const Header& header, std::string_view payload)
{
    Connection& sync = *session.sync;
    const bool dataLike = header.type == Data || header.type == DataEnd || header.type == Trigger;
    if (dataLike) {
        if (session.async == nullptr) {
            fatal(sync, kFatalNoBothChannels, "the asynchronous channel is not yet open");
            return true;
        }
        // These were sent before the client finished its device clear and belong to the work being
        // abandoned.
        if (session.clearing) {
            return true; // dropped until DeviceClearComplete
        }
        if (!hasAccess(session) || (session.overlapped && session.answering)) {
            // While this is set, serve() does not read the channel. It is lifted by grantLocks, by
            // the end of the answer or by a device clear.
            session.blocked = true; // it waits for the lock, or for the answer before it
            return false;
        }
        if (options.fatalAt == FatalStep::Data) {
            fatalSession(session, "told to fail at Data");
            return true;
        }
        // In synchronized mode a new message replaces an unread answer; in overlapped mode it has
        // waited above instead.
        if (!session.overlapped && (session.answering || session.instrument.hasOutput())) {
            // A new message before the last answer was read: that answer is dropped.
            session.instrument.clear();
            session.answering = false;
            sync.dropUnsent();
            sync.queue(frame(Interrupted, 0, header.parameter));
            // Both channels carry the notice, with the new message's id, so the client can tell
            // which answers are void.
            session.async->queue(frame(AsyncInterrupted, 0, header.parameter));
        }
        // Bit 0 is RMT-delivered: the program has read the end of the last answer, so MAV no
        // longer needs to be kept up for it.
        if ((header.control & 1) != 0) {
            session.answerUndelivered = false;
        }
        if (payload.size() > options.maximumMessageSize) {
            sync.queue(frame(Error, kErrorMessageTooLarge, 0, "message larger than announced"));
            // The pieces gathered so far go with it, so that they are not joined to a later
            // message.
            session.message.clear();
            return true;
        }
    }
    switch (header.type) {
    case Data:
        session.message.append(payload);
        return true;
    case DataEnd: {
        session.message.append(payload);
        // A moved-from string has no guaranteed content, hence the explicit clear.
        std::string message = std::move(session.message);
        session.message.clear();
        // The program's terminator, LF or CR LF, is not part of the command.
        for (const char terminator : {'\n', '\r'}) {
            // LF is tried first, then CR, one of each at most: "*IDN?\r\n" loses both.
            if (!message.empty() && message.back() == terminator) {
                message.pop_back();
            }
        }
        session.instrument.onMessage(message);
        tellRequests(session); // before the answer goes out: MAV may raise one
        if (session.instrument.hasOutput()) {
            // Set up before the first piece is made: makeAnswer reads the id, and treats the first
            // piece differently when an option asks for it.
            session.answering = true;
            session.answerId = header.parameter;
            session.firstPiece = true;
            while (session.answering && sync.queuedBytes() < kQueuedAnswerBytes) {
                makeAnswer(session);
            }
        }
        // Requests raised while the pieces were taken are passed on as well.
        tellRequests(session);
        return true;
    }
    case Trigger:
        session.instrument.onTrigger();
        tellRequests(session);
        return true;
    case DeviceClearComplete:
        session.clearing = false;
        // The client's bit 0 settles the mode for what follows, whatever the server proposed; the
        // acknowledgement repeats it.
        session.overlapped = (header.control & 1) != 0;
        session.message.clear();
        sync.queue(frame(DeviceClearAcknowledge, session.overlapped ? 1 : 0, 0));
        return true;
    default:
        // HiSLIP leaves types from 128 up to vendors, so an unknown one there gets a different
        // error code. The session goes on.
        sync.queue(frame(
            Error, header.type >= 128 ? kErrorUnrecognizedVendorMessage : kErrorUnrecognizedType, 0,
            "not a synchronous channel message"));
        return true;
    }
}

// Asynchronous messages are answered at once or, for a lock, noted for grantLocks; none stays in
// the buffer. That lets status queries and clears through while the synchronous channel is
// blocked.
void Server::Impl::handleAsync(Session& session, const Header& header, std::string_view payload)
{
    Connection& async = *session.async;
    switch (header.type) {
    case AsyncMaximumMessageSize:
        if (options.fatalAt == FatalStep::MaximumMessageSize) {
            fatalSession(session, "told to fail at AsyncMaximumMessageSize");
            return;
        }
        // The limit travels as an eight-byte big-endian payload. makeAnswer cuts the following
        // pieces to it.
        session.clientMaximum = readBigEndian64(payload);
        async.queue(
            frame(AsyncMaximumMessageSizeResponse, 0, 0, bigEndian64(options.maximumMessageSize)));
        return;
    case AsyncDeviceClear:
        if (options.fatalAt == FatalStep::DeviceClear) {
            fatalSession(session, "told to fail at AsyncDeviceClear");
            return;
        }
        // Input, answer and waiting are dropped together. A message that was blocked is then
        // retried, finds `clearing` set and is discarded.
        session.instrument.clear();
        session.answering = false;
        session.blocked = false;
        session.message.clear();
        session.clearing = true;
        session.answerUndelivered = false;
        // The synchronous channel exists whenever the asynchronous one does: joining requires it,
        // and ending the session detaches both.
        session.sync->dropUnsent();
        async.queue(frame(AsyncDeviceClearAcknowledge, options.prefersOverlapped ? 1 : 0, 0));
        return;
    case AsyncStatusQuery:
        if (options.fatalAt == FatalStep::StatusQuery) {
            fatalSession(session, "told to fail at AsyncStatusQuery");
            return;
        }
        if ((header.control & 1) != 0) {
            session.answerUndelivered = false;
        }
        // MAV (0x10) is added after the last piece has left the instrument, until the client
        // reports delivery; the instrument alone would already show it as gone.
        async.queue(frame(AsyncStatusResponse,
                          session.instrument.serialPoll() | (session.answerUndelivered ? 0x10 : 0),
                          0));
        return;
    case AsyncLock:
        if (options.fatalAt == FatalStep::Lock) {
            fatalSession(session, "told to fail at AsyncLock");
            return;
        }
        // Control 0 asks for a release. A session holding both kinds gives up the exclusive lock
        // first and needs a second release for the shared one.
        if (header.control == 0) {
            std::uint8_t released = kLockError;
            if (session.exclusiveLock) {
                session.exclusiveLock = false;
                released = kLockSuccess;
            } else if (session.sharedKey) {
                session.sharedKey.reset();
                released = kLockSharedReleased;
            }
            async.queue(frame(AsyncLockResponse, released, 0));
            return;
        }
        // One request at a time: a second would overwrite the first, which would then get no
        // answer.
        if (session.lockWanted || session.lockUnanswered) {
            async.queue(frame(AsyncLockResponse, kLockError, 0));
            return;
        }
        if (options.lockNeverGranted) {
            session.lockUnanswered = true;
            return;
        }
        // No payload means an exclusive lock, otherwise it is the shared key. The parameter is the
        // timeout in milliseconds; with 0 the request is already due when grantLocks runs, so it
        // gets one try.
        session.lockWanted =
            LockRequest{payload.empty(), std::string(payload),
                        Clock::now() + std::chrono::milliseconds(header.parameter)};
        return; // granted or refused by grantLocks
    case AsyncLockInfo: {
        int holders = 0;
        bool exclusive = false;
        for (const Session& other : sessions) {
            // The condition covers both kinds, so a session that holds an exclusive and a shared
            // lock counts once.
            holders += other.exclusiveLock || other.sharedKey ? 1 : 0;
            exclusive = exclusive || other.exclusiveLock;
        }
        async.queue(
            frame(AsyncLockInfoResponse, exclusive ? 1 : 0, static_cast<std::uint32_t>(holders)));
        return;
    }
    case AsyncRemoteLocalControl: {
        EmulatedInstrument& instrument = session.instrument;
        // HiSLIP puts several actions into one code; the instrument takes them as separate
        // requests, with REN set before the action that relies on it.
        switch (header.control) {
        case 0: // disable remote
            instrument.onRemoteRequest(kRenControl, 0);
            break;
        case 1: // enable remote
        case 3: // enable remote, go to remote
            instrument.onRemoteRequest(kRenControl, 1);
            break;
        case 2: // disable remote, go to local
            instrument.onRemoteRequest(kRenControl, 0);
            instrument.onRemoteRequest(kGoToLocal, 0);
            break;
        case 4: // enable remote, lock out local
        case 5: // enable remote, go to remote, lock out local
            instrument.onRemoteRequest(kRenControl, 1);
            instrument.onRemoteRequest(kLocalLockout, 0);
            break;
        case 6: // go to local, REN unchanged
            instrument.onRemoteRequest(kGoToLocal, 0);
            break;
        default:
            async.queue(frame(Error, 2, 0, "unrecognized control code"));
            return;
        }
        async.queue(frame(AsyncRemoteLocalResponse, 0, 0));
        return;
    }
    default:
        async.queue(frame(
            Error, header.type >= 128 ? kErrorUnrecognizedVendorMessage : kErrorUnrecognizedType, 0,
            "not an asynchronous channel message"));
        return;
    }
}

// Drains the waiting requests until the instrument has none. Those raised while no asynchronous
// channel is attached are taken and dropped.
void Server::Impl::tellRequests(Session& session)
{
    while (const auto statusByte = session.instrument.takeServiceRequest()) {
        if (session.async != nullptr) {
            session.async->queue(frame(AsyncServiceRequest, *statusByte, 0));
        }
    }
}

// Whether data may reach the instrument. Another session's exclusive lock shuts this one out;
// another's shared lock does so unless this one holds a lock too. Keys need no comparison, since
// mayLock refuses a shared lock under a different key.
bool Server::Impl::hasAccess(const Session& session) const
{
    for (const Session& other : sessions) {
        if (&other == &session) {
            continue;
        }
        if (other.exclusiveLock) {
            return false;
        }
        if (other.sharedKey && !session.sharedKey && !session.exclusiveLock) {
            return false;
        }
    }
    return true;
}

// The session's own locks are skipped, so a holder of a shared lock can add the exclusive one when
// no other session holds any. Shared locks coexist under the same key: "a" beside "a" is granted,
// "b" has to wait.
bool Server::Impl::mayLock(const Session& session, const LockRequest& request) const
{
    for (const Session& other : sessions) {
        if (&other == &session) {
            continue;
        }
        if (other.exclusiveLock) {
            return false;
        }
        if (other.sharedKey && (request.exclusive || *other.sharedKey != request.key)) {
            return false;
        }
    }
    return true;
}

// Goes through the requests in the order the sessions were created, not in the order they asked. A
// grant takes effect at once for the sessions after it.
void Server::Impl::grantLocks(Clock::time_point now)
{
    for (Session& session : sessions) {
        if (!session.lockWanted || session.async == nullptr) {
            continue;
        }
        const LockRequest& request = *session.lockWanted;
        // Tried before the deadline is looked at, so a request that is due still gets the lock if
        // it is free.
        if (mayLock(session, request)) {
            if (request.exclusive) {
                session.exclusiveLock = true;
            } else {
                session.sharedKey = request.key;
            }
            session.async->queue(frame(AsyncLockResponse, kLockSuccess, 0));
            // `request` refers into this optional, so the reset must follow its last use.
            session.lockWanted.reset();
        } else if (request.due <= now) {
            session.async->queue(frame(AsyncLockResponse, kLockFailure, 0));
            session.lockWanted.reset();
        }
    }
    // A second pass, because whether a session may go on depends on all the grants made above.
    // serve() then retries the messages released here.
    for (Session& session : sessions) {
        if (session.blocked && hasAccess(session) && !(session.overlapped && session.answering)) {
            session.blocked = false;
        }
    }
}

// Ends one connection with a reason. FatalError follows a half-sent message, if there is one, and
// replaces everything else in the queue.
void Server::Impl::fatal(Connection& connection, std::uint8_t code, std::string_view text)
{
    connection.dropUnsent();
    connection.queue(frame(FatalError, code, 0, text));
    connection.closing = true;
    if (connection.session != nullptr) {
        Session& session = *connection.session;
        (connection.synchronous ? session.sync : session.async) = nullptr;
        // Detached before endSession, which is left with the other channel and the locks.
        connection.session = nullptr;
        endSession(session);
    }
}

// Unlike fatal(), tells both channels, then detaches them so that serve() removes the session at
// the end of the round.
void Server::Impl::fatalSession(Session& session, std::string_view text)
{
    for (Connection* channel : {session.sync, session.async}) {
        if (channel != nullptr) {
            channel->dropUnsent();
            channel->queue(frame(FatalError, kFatalUnidentified, 0, text));
            channel->closing = true;
            channel->session = nullptr;
        }
    }
    session.sync = nullptr;
    session.async = nullptr;
}

// The session object itself stays until serve() removes it, so callers still holding a reference
// may finish with it.
void Server::Impl::endSession(Session& session)
{
    // Its locks go with it; the other channel is closed once what it has queued went out.
    for (Connection* channel : {session.sync, session.async}) {
        if (channel != nullptr) {
            channel->closing = true;
            channel->session = nullptr;
        }
    }
    session.sync = nullptr;
    session.async = nullptr;
    session.exclusiveLock = false;
    session.sharedKey.reset();
    session.lockWanted.reset();
}

// A port of 0 tells the caller that listening failed; no thread is started then.
Server::Server(const ServerOptions& options) : m_impl(std::make_unique<Impl>(options))
{
    if (m_impl->listen()) {
        // The thread gets a pointer to the heap-held Impl, whose address does not depend on where
        // the Server object is.
        m_impl->thread = std::thread([impl = m_impl.get()] { impl->serve(); });
    } else {
        m_impl->port = 0;
    }
}

// Wakes the loop, waits for it to return and closes the descriptors afterwards. Closing first
// could let the loop use numbers already given to other files.
Server::~Server()
{
    if (m_impl->thread.joinable()) {
        ::eventfd_write(m_impl->stopFd, 1);
        m_impl->thread.join();
    }
    // Those still connected; serve() has closed and removed the rest.
    for (Connection& connection : m_impl->connections) {
        ::close(connection.fd);
    }
    if (m_impl->listenFd >= 0) {
        ::close(m_impl->listenFd);
    }
    if (m_impl->stopFd >= 0) {
        ::close(m_impl->stopFd);
    }
}

std::uint16_t Server::port() const
{
    // Written before the thread starts and not changed by it, so reading it needs no lock.
    return m_impl->port;
}

} // namespace hislip_server
