#include "vxi11_server.h"

#include "core_channel.h"
#include "interrupt_channel.h"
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

namespace {

constexpr std::size_t kMaxRecord = 80U << 20; // a 64 MiB write and its header, with room
constexpr std::size_t kReceiveChunk = 256U << 10;
constexpr std::size_t kMaxDatagram = 8192;

// Waits until the socket has something or the server stops; false for the latter.
bool waitReadable(int socket, int stopEvent)
{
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

std::unique_ptr<Vxi11Server> Vxi11Server::start(const Options& options, std::string* error)
{
    std::string reason;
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
    if (server->m_abortListener < 0) {
        if (error) {
            *error = reason;
        }
        return nullptr;
    }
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
        [[maybe_unused]] const ssize_t written = ::write(m_stopEvent, &one, sizeof one);
    }
    {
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
            workers.swap(m_workers);
        }
        if (workers.empty()) {
            break;
        }
        for (Worker& worker : workers) {
            worker.thread.join();
        }
    }
    for (const int socket :
         {m_portmapperTcp, m_portmapperUdp, m_coreListener, m_abortListener, m_stopEvent}) {
        if (socket >= 0) {
            ::close(socket);
        }
    }
}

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
            m_openSockets.push_back(socket);
        }
        spawn([this, socket, channel] { serveConnection(socket, channel); });
    }
}

std::string Vxi11Server::portmapperResults(const RpcCall& call, std::uint32_t protocol) const
{
    XdrReader args(call.arguments);
    const std::uint32_t program = args.uint();
    const std::uint32_t version = args.uint();
    const std::uint32_t asked = args.uint();
    std::uint32_t port = 0;
    if (version == vxi11::kProgramVersion && asked == portmap::kProtocolTcp) {
        if (program == vxi11::kCoreProgram) {
            port = m_corePort;
        } else if (program == vxi11::kAbortProgram) {
            port = m_abortPort;
        }
    }
    (void)protocol;
    XdrWriter writer;
    writer.putUint(port);
    return writer.take();
}

namespace {

// The reply to a call of a program this server does not run on that channel.
std::optional<std::string> refusal(const RpcCall& call, std::uint32_t program,
                                   std::uint32_t version)
{
    if (call.program != program) {
        return acceptedReply(call.xid, rpc::kProgUnavail, {});
    }
    if (call.version != version) {
        return programMismatchReply(call.xid, version, version);
    }
    return std::nullopt;
}

} // namespace

void Vxi11Server::serveUdpPortmapper()
{
    std::string datagram(kMaxDatagram, '\0');
    while (waitReadable(m_portmapperUdp, m_stopEvent)) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t size = ::recvfrom(m_portmapperUdp, datagram.data(), datagram.size(), 0,
                                        reinterpret_cast<sockaddr*>(&peer), &length);
        if (size <= 0) {
            continue;
        }
        const auto call =
            parseCall(std::string_view(datagram).substr(0, static_cast<std::size_t>(size)));
        if (!call) {
            continue;
        }
        std::string reply;
        if (auto refused = refusal(*call, portmap::kProgram, portmap::kVersion)) {
            reply = std::move(*refused);
        } else if (call->procedure == portmap::kNull) {
            reply = acceptedReply(call->xid, rpc::kSuccess, {});
        } else if (call->procedure == portmap::kGetPort) {
            reply = acceptedReply(call->xid, rpc::kSuccess,
                                  portmapperResults(*call, portmap::kProtocolUdp));
        } else {
            reply = acceptedReply(call->xid, rpc::kProcUnavail, {});
        }
        ::sendto(m_portmapperUdp, reply.data(), reply.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), length);
    }
}

void Vxi11Server::serveConnection(int socket, Channel channel)
{
    CoreConnection connection;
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
        for (const std::string& record :
             assembler.feed(std::string_view(buffer).substr(0, static_cast<std::size_t>(size)))) {
            const auto call = parseCall(record);
            if (!call) {
                open = isCallOfOtherRpcVersion(record) &&
                       sendAll(socket, markRecord(rpcMismatchReply(XdrReader(record).uint())));
                break;
            }
            ServerFaults faults;
            std::string reply;
            if (channel == Channel::Portmapper) {
                if (auto refused = refusal(*call, portmap::kProgram, portmap::kVersion)) {
                    reply = std::move(*refused);
                } else if (call->procedure == portmap::kNull) {
                    reply = acceptedReply(call->xid, rpc::kSuccess, {});
                } else if (call->procedure == portmap::kGetPort) {
                    reply = acceptedReply(call->xid, rpc::kSuccess,
                                          portmapperResults(*call, portmap::kProtocolTcp));
                } else {
                    reply = acceptedReply(call->xid, rpc::kProcUnavail, {});
                }
            } else if (channel == Channel::Core) {
                if (auto refused = refusal(*call, vxi11::kCoreProgram, vxi11::kProgramVersion)) {
                    reply = std::move(*refused);
                } else {
                    faults = m_bank.takeFaults(linkOfCall(*call));
                    const CallOutcome outcome = runCoreCall(m_bank, connection, *call, faults);
                    reply = acceptedReply(call->xid, outcome.acceptStat, outcome.results);
                }
            } else if (auto refused =
                           refusal(*call, vxi11::kAbortProgram, vxi11::kProgramVersion)) {
                reply = std::move(*refused);
            } else {
                const CallOutcome outcome = runAbortCall(m_bank, *call);
                reply = acceptedReply(call->xid, outcome.acceptStat, outcome.results);
            }

            const std::optional<std::uint32_t> staleXid = previousXid;
            previousXid = call->xid;
            if (faults.neverAnswer) {
                continue;
            }
            const std::size_t fragmentSize = faults.fragmentSize.value_or(0);
            if (faults.staleXid && staleXid) {
                std::string stale = reply;
                stale[0] = static_cast<char>(*staleXid >> 24);
                stale[1] = static_cast<char>(*staleXid >> 16);
                stale[2] = static_cast<char>(*staleXid >> 8);
                stale[3] = static_cast<char>(*staleXid);
                open = sendAll(socket, markRecord(stale, fragmentSize));
            }
            const std::string marked = markRecord(reply, fragmentSize);
            if (faults.dropMidAnswer) {
                sendAll(socket, std::string_view(marked).substr(0, marked.size() / 2));
                open = false;
            }
            open = open && sendAll(socket, marked);
            if (!open) {
                break;
            }
        }
        open = open && !assembler.failed();
    }
    if (channel == Channel::Core) {
        m_bank.dropConnection(connection.id);
    }
    {
        const std::lock_guard guard(m_threadsMutex);
        m_openSockets.remove(socket);
    }
    ::close(socket);
}
