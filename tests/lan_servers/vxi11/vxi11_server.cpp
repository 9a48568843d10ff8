/*
 * Runs the emulated instrument's sockets: it opens the portmapper's TCP and UDP sockets and the
 * core and abort listeners, then gives each listener, the UDP socket and each accepted connection
 * a thread. Bytes from a TCP connection are assembled into records, parsed as RPC calls and
 * answered in order on the same thread. Core and abort calls work on the one device bank the
 * connections share. Threads wait on their socket and on a common stop event, which the destructor
 * signals before it joins them. The worker list and the list of open sockets are shared under one
 * mutex.
 */
#include "vxi11_server.h"

#include "core_channel.h"
#include "interrupt_channel.h"
#include "portmapper.h"
#include "reply_sender.h"
#include "rpc_message.h"
#include "socket_io.h"
#include "vxi11_numbers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t kMaxRecord = 80U << 20; // a 64 MiB write and its header, with room
constexpr std::size_t kReceiveChunk = 256U << 10;
constexpr std::size_t kMaxDatagram = 8192;

// Waits until the socket has something or the server stops; false for the latter.
bool waitReadable(int socket, int stopEvent)
{
    // The event is tested last, so a stop wins when both are ready. A hangup or error on the
    // socket also returns true, leaving the following recv to report it. A poll failure other than
    // EINTR counts as a stop.
    pollfd fds[2] = {{socket, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return (fds[1].revents & POLLIN) == 0;
}

} // namespace

Vxi11Server::Vxi11Server(const Options& options) : m_bank(options.maxRecvSize) {}

// Each socket is opened only if the one before it was, so a failure leaves the later descriptors
// at -1 and the first reason intact.
std::unique_ptr<Vxi11Server> Vxi11Server::start(const Options& options, std::string* error)
{
    std::string reason;
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Vxi11Server> server(new Vxi11Server(options));
    in_addr address{};
    if (::inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
        reason = "not an IPv4 address: " + options.address;
    } else {
        server->m_address = address.s_addr;
        server->m_stopEvent = ::eventfd(0, EFD_CLOEXEC);
        server->m_portmapperTcp = openListener(address.s_addr, options.portmapperPort, true,
                                               server->m_portmapperPort, reason);
        std::uint16_t udpPort = 0;
        if (server->m_portmapperTcp >= 0) {
            // UDP binds the port TCP was given, not the one asked for: with option 0 and TCP
            // landing on 40123, UDP asks for 40123 too, so one number serves both.
            server->m_portmapperUdp =
                openListener(address.s_addr, server->m_portmapperPort, false, udpPort, reason);
        }
        if (server->m_portmapperUdp >= 0) {
            server->m_coreListener =
                openListener(address.s_addr, options.corePort, true, server->m_corePort, reason);
        }
        if (server->m_coreListener >= 0) {
            server->m_abortListener =
                openListener(address.s_addr, options.abortPort, true, server->m_abortPort, reason);
        }
    }
    // The abort listener comes last in the chain, so this single test covers a bad address and
    // every listener. Returning null destroys the server, whose destructor closes whatever was
    // opened.
    if (server->m_abortListener < 0) {
        if (error) {
            *error = reason;
        }
        return nullptr;
    }
    // Threads start only once all ports are known, because portmapper replies read them without a
    // lock. The raw pointer stays valid since the destructor joins the threads.
    Vxi11Server* self = server.get();
    self->spawn([self] { self->acceptLoop(self->m_portmapperTcp, Channel::Portmapper); });
    self->spawn([self] { self->serveUdpPortmapper(); });
    self->spawn([self] { self->acceptLoop(self->m_coreListener, Channel::Core); });
    self->spawn([self] { self->acceptLoop(self->m_abortListener, Channel::Abort); });
    return server;
}

Vxi11Server::~Vxi11Server()
{
    m_bank.stop();
    if (m_stopEvent >= 0) {
        const std::uint64_t one = 1;
        // Nobody reads the event, so it stays readable and one write ends every wait, including
        // those begun later.
        [[maybe_unused]] const ssize_t written = ::write(m_stopEvent, &one, sizeof one);
    }
    {
        // Shutting down, rather than closing, ends a blocked send or receive while the descriptor
        // still belongs to its thread.
        const std::lock_guard guard(m_threadsMutex);
        for (const int socket : m_openSockets) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    // Workers may still spawn (an accept just made); take the list until it stays empty.
    for (;;) {
        std::list<Worker> workers;
        {
            const std::lock_guard guard(m_threadsMutex);
            // The joins happen outside the mutex, because a finishing connection needs it to take
            // its socket off the list. A worker spawned meanwhile lands in the emptied list and is
            // joined in the next round.
            workers.swap(m_workers);
        }
        if (workers.empty()) {
            break;
        }
        for (Worker& worker : workers) {
            worker.thread.join();
        }
    }
    // Closed only after the joins, as the loops poll these descriptors until they end.
    for (const int socket :
         {m_portmapperTcp, m_portmapperUdp, m_coreListener, m_abortListener, m_stopEvent}) {
        if (socket >= 0) {
            ::close(socket);
        }
    }
}

// Finished workers are reaped here, so the list does not grow with every past connection. Joining
// under the mutex is brief: `done` is set after the job has returned, when the thread no longer
// needs the lock.
void Vxi11Server::spawn(std::function<void()> job)
{
    const std::lock_guard guard(m_threadsMutex);
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back({std::thread([job = std::move(job), done] {
                             job();
                             done->store(true);
                         }),
                         done});
}

void Vxi11Server::acceptLoop(int listener, Channel channel)
{
    while (waitReadable(listener, m_stopEvent)) {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            const std::lock_guard guard(m_threadsMutex);
            // Listed before its thread exists, so the removal at the connection's end always finds
            // it.
            m_openSockets.push_back(socket);
        }
        spawn([this, socket, channel] { serveConnection(socket, channel); });
    }
}

void Vxi11Server::serveUdpPortmapper()
{
    std::string datagram(kMaxDatagram, '\0');
    while (waitReadable(m_portmapperUdp, m_stopEvent)) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t size = ::recvfrom(m_portmapperUdp, datagram.data(), datagram.size(), 0,
                                        reinterpret_cast<sockaddr*>(&peer), &length);
        // Empty datagrams, errors and anything that does not parse as a call get no answer, and
        // the loop goes on.
        if (size <= 0) {
            continue;
        }
        const auto call =
            parseCall(std::string_view(datagram).substr(0, static_cast<std::size_t>(size)));
        if (!call) {
            continue;
        }
        const std::string reply = portmapperReply(*call, {m_corePort, m_abortPort});
        ::sendto(m_portmapperUdp, reply.data(), reply.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), length);
    }
}

// Serves one TCP connection until the peer closes, a reply cannot be sent, the assembler fails or
// the server stops.
void Vxi11Server::serveConnection(int socket, Channel channel)
{
    CoreConnection connection;
    // Atomic, since connections start on several threads; ids begin at 1 and tell the bank whose
    // links to drop.
    connection.id = m_nextConnection++;
    connection.abortPort = m_abortPort;
    connection.connectInterrupts = [](std::uint32_t address, std::uint16_t port) {
        return std::static_pointer_cast<InterruptSink>(InterruptChannel::connect(address, port));
    };
    RecordAssembler assembler(kMaxRecord);
    std::string buffer(kReceiveChunk, '\0');
    std::optional<std::uint32_t> previousXid;
    bool open = true;
    while (open && waitReadable(socket, m_stopEvent)) {
        const ssize_t size = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (size <= 0) {
            break;
        }
        // One receive may complete several records or none; a partial one stays in the assembler
        // for the next round.
        for (const std::string& record :
             assembler.feed(std::string_view(buffer).substr(0, static_cast<std::size_t>(size)))) {
            const auto call = parseCall(record);
            if (!call) {
                // A record that is no call ends the connection. A call of another RPC version gets
                // a mismatch reply, with the xid taken from the record's first word, and the
                // connection lives on if that was sent.
                open = isCallOfOtherRpcVersion(record) &&
                       sendAll(socket, markRecord(rpcMismatchReply(XdrReader(record).uint())));
                break;
            }
            ServerFaults faults;
            OutgoingReply reply{call->xid, {}, {}, {}};
            if (channel == Channel::Portmapper) {
                reply.head = portmapperReply(*call, {m_corePort, m_abortPort});
            } else if (channel == Channel::Core) {
                // An empty refusal means the program and version fit and the call is to be run.
                reply.head = refusalReply(*call, vxi11::kCoreProgram, vxi11::kProgramVersion);
                if (reply.head.empty()) {
                    // Taken before the call runs, so a write that arms a fault hits the link's
                    // next call and not itself. Refused calls, and those on the other channels,
                    // leave armed faults in place.
                    faults = m_bank.takeFaults(linkOfCall(*call));
                    CallOutcome outcome = runCoreCall(m_bank, connection, *call, faults);
                    // The head is built without results; these and the bulk data are moved into
                    // the reply separately.
                    reply.head = acceptedReply(call->xid, outcome.acceptStat, {});
                    reply.results = std::move(outcome.results);
                    reply.bulk = std::move(outcome.bulk);
                }
            } else {
                reply.head = refusalReply(*call, vxi11::kAbortProgram, vxi11::kProgramVersion);
                if (reply.head.empty()) {
                    CallOutcome outcome = runAbortCall(m_bank, *call);
                    reply.head = acceptedReply(call->xid, outcome.acceptStat, {});
                    reply.results = std::move(outcome.results);
                }
            }
            // Passes the xid of the call before and stores this one: for calls 7 and 8, the first
            // reply gets no previous xid and the second gets 7.
            open = sendReply(socket, reply, faults, std::exchange(previousXid, call->xid));
            if (!open) {
                break;
            }
        }
        // Checked after the loop, so records completed before the failure are still answered.
        open = open && !assembler.failed();
    }
    if (channel == Channel::Core) {
        m_bank.dropConnection(connection.id);
    }
    {
        // Taken off the list before the close; otherwise the destructor could shut down a
        // descriptor number already reused for something else.
        const std::lock_guard guard(m_threadsMutex);
        m_openSockets.remove(socket);
    }
    ::close(socket);
}
