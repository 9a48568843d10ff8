/*
 * Answers port mapper calls over UDP and TCP, telling clients where the core and abort channels
 * listen, and keeps mappings that other local programs register. start() binds the UDP sockets
 * first; if the port is in use, it registers the two channels with the portmapper already there
 * and serves nothing itself. Otherwise a listener takes TCP clients and one thread takes
 * datagrams, both going through answer(), with m_others shared under m_mutex. The destructor ends
 * the UDP thread before closing its sockets, and withdraws registrations made elsewhere.
 */
#include "portmapper.h"

#include "link_registry.h"
#include "listener.h"
#include "rpc_call.h"
#include "rpc_message.h"
#include "serve_log.h"
#include "vxi11_messages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace serve::vxi11srv {

namespace {

using ::vxi11::XdrDecoder;
using ::vxi11::XdrEncoder;

constexpr std::uint32_t kPortmapperProgram = ::vxi11::kPortmapper.number;
constexpr std::uint32_t kPortmapperVersion = ::vxi11::kPortmapper.version;
enum PortmapProcedure : std::uint32_t { Null = 0, Set = 1, Unset = 2, GetPort = 3, Dump = 4 };
// A portmapper call is its header and a mapping: anything longer is no client's.
constexpr std::uint64_t kRecordLimit = 64 + 2 * (8 + ::vxi11::kMaxAuthLength) + 16;
// Bounds how far local programs can make m_others grow; a Set beyond it is answered with false.
constexpr std::size_t kMaxOtherMappings = 64;
// In milliseconds, for one wait in callPortmapper().
constexpr int kRegistrationWaitMs = 1000;

// The port in host order, or 0 when the socket's address cannot be read. A family other than
// AF_INET is taken to be IPv6, which fits sockets bound from numeric addresses.
std::uint16_t boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

bool isLoopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            return v6->sin6_addr.s6_addr[12] == 127;
        }
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// A numeric IPv6 address contains colons and an IPv4 one does not, so the text alone tells them
// apart. An empty list gives false.
bool hasIpv4(const ServeSettings& settings)
{
    return std::any_of(settings.listen.begin(), settings.listen.end(), [](const ListenAddress& a) {
        return a.host.find(':') == std::string::npos;
    });
}

} // namespace

Portmapper::Portmapper(const ServeContext& context, std::uint16_t corePort, std::uint16_t abortPort)
    : m_context(context), m_corePort(corePort), m_abortPort(abortPort)
{
}

std::unique_ptr<Portmapper> Portmapper::start(const ServeContext& context, std::uint16_t corePort,
                                              std::uint16_t abortPort, ClientThreads& clients,
                                              std::string& error)
{
    std::unique_ptr<Portmapper> mapper(new Portmapper(context, corePort, abortPort));
    bool portTaken = false;
    if (!mapper->bindUdp(error, portTaken)) {
        // A port in use is the one failure that leads to registering elsewhere; a bad address or a
        // missing privilege fails the start.
        if (!portTaken) {
            return nullptr;
        }
        // Drops the bind failure's text, so that a successful registration does not return with an
        // error message set.
        error.clear();
        if (!mapper->registerElsewhere(error)) {
            return nullptr;
        }
        logLine("VXI-11: port " + std::to_string(context.settings.portmapperPort) +
                " is another portmapper's; the core and abort channels are registered there");
        return mapper;
    }
    // The object stays at this address when the unique_ptr is returned, so the client handler and
    // the UDP thread can hold a plain pointer to it.
    Portmapper* self = mapper.get();
    const auto timeout = context.settings.clientTimeout;
    mapper->m_tcp = Listener::start(
        context.settings, context.settings.portmapperPort,
        [self, &clients, timeout](AcceptedClient client) {
            clients.spawn(std::make_unique<RecordSocket>(client.descriptor, timeout),
                          [self](RecordSocket& socket) {
                              const std::string host = peerHostOf(socket.descriptor());
                              // peerHostOf() writes a mapped IPv4 peer as IPv4, so these two tests
                              // cover the same addresses as isLoopback() does for datagrams.
                              const bool local = host == "::1" || host.starts_with("127.");
                              std::string record;
                              std::string reply;
                              // A connection may carry several calls in turn. It ends at the first
                              // record that is not read whole, is not a call that can be decoded,
                              // or whose reply cannot be written.
                              while (socket.read(record, kRecordLimit) == RecordRead::Complete &&
                                     self->answer(record, local, reply) && socket.write(reply)) {
                              }
                          });
        },
        error);
    // The UDP sockets bound above are closed by the destructor as `mapper` goes out of scope.
    if (!mapper->m_tcp) {
        return nullptr;
    }
    // Made before the thread starts, because runUdp() copies the descriptor into its poll list
    // once, at its beginning.
    mapper->m_wake = ::eventfd(0, EFD_CLOEXEC);
    mapper->m_udpThread = std::thread([self] { self->runUdp(); });
    return mapper;
}

std::uint16_t Portmapper::port() const
{
    // Without a listener the channels are registered with another portmapper, on the configured
    // port.
    return m_tcp ? m_tcp->port() : m_context.settings.portmapperPort;
}

Portmapper::~Portmapper()
{
    m_tcp.reset();
    if (m_udpThread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        m_udpThread.join();
    }
    // Closed after the join: runUdp() polls these descriptors, and a closed number could be given
    // to an unrelated file while it still does.
    for (const int fd : m_udpSockets) {
        ::close(fd);
    }
    if (m_wake >= 0) {
        ::close(m_wake);
    }
    if (m_registered) {
        unregisterElsewhere();
    }
}

// Binds one UDP socket for each listen address, or fails with `error` set. `portTaken` becomes
// true if the failure was a port in use, which start() treats differently from the rest.
bool Portmapper::bindUdp(std::string& error, bool& portTaken)
{
    const ServeSettings& settings = m_context.settings;
    const bool v6Only = hasIpv4(settings);
    for (const ListenAddress& address : settings.listen) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(settings.portmapperPort);
        if (::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found) != 0) {
            error = "listen address " + address.host + ": not a numeric address";
            return false;
        }
        const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && found->ai_family == AF_INET6) {
            const int only = v6Only ? 1 : 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        }
        const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
        // Saved at once, since freeaddrinfo() and close() may change errno before it is used.
        const int failure = errno;
        ::freeaddrinfo(found);
        if (!bound) {
            if (fd >= 0) {
                ::close(fd);
            }
            portTaken = failure == EADDRINUSE;
            error = "portmapper on " + address.host + " port " + service + ": " +
                    std::strerror(failure);
            // Sockets bound for earlier addresses go as well, so that when the port is left to
            // another portmapper this one does not hold part of it.
            for (const int open : m_udpSockets) {
                ::close(open);
            }
            m_udpSockets.clear();
            return false;
        }
        m_udpSockets.push_back(fd);
    }
    return true;
}

void Portmapper::runUdp()
{
    std::vector<pollfd> entries;
    for (const int fd : m_udpSockets) {
        entries.push_back({fd, POLLIN, 0});
    }
    // The wake descriptor goes last: back() finds it, and the loop over the sockets stops one
    // short of the end.
    entries.push_back({m_wake, POLLIN, 0});
    std::string datagram(9000, '\0');
    std::string reply;
    for (;;) {
        if (::poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (entries.back().revents != 0) {
            return;
        }
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            // MSG_DONTWAIT because poll() can report a datagram that is then discarded, for a bad
            // checksum for instance; a blocking call would sleep here and not see the wake
            // descriptor.
            const ssize_t got =
                ::recvfrom(entries[i].fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            const auto* peer = reinterpret_cast<const sockaddr*>(&from);
            if (got <= 0) {
                continue;
            }
            if (!m_context.settings.clients.allows(peer, fromLength)) {
                // Logged as a refused connection is: a datagram is all a UDP client sends.
                logLine("refused " + peerText(peer, fromLength) + " on port " +
                        std::to_string(boundPort(entries[i].fd)) +
                        " (UDP): not in the allowed networks");
                continue;
            }
            if (static_cast<std::uint64_t>(got) > kRecordLimit) {
                continue; // an oversized datagram gets no answer
            }
            // The reply is built with the record mark that frames it on a TCP stream. A datagram
            // needs none, so the send below starts kMarkBytes in.
            if (!answer(datagram.substr(0, static_cast<std::size_t>(got)), isLoopback(peer),
                        reply)) {
                continue;
            }
            ::sendto(entries[i].fd, reply.data() + RpcReply::kMarkBytes,
                     reply.size() - RpcReply::kMarkBytes, MSG_DONTWAIT, peer, fromLength);
        }
    }
}

// Looks among this server's own channels first, then the portmapper itself, then m_others; 0 is
// the protocol's answer for a program that is not registered. It takes m_mutex, so a caller must
// not hold it.
std::uint32_t Portmapper::portOf(const ::vxi11::PortMapping& mapping)
{
    // With no channels of its own (0), it answers only what others registered.
    if (m_corePort != 0 && mapping.program == ::vxi11::kDeviceCore.number &&
        mapping.version == ::vxi11::kDeviceCore.version &&
        mapping.protocol == ::vxi11::kIpProtocolTcp) {
        return m_corePort;
    }
    if (m_abortPort != 0 && mapping.program == ::vxi11::kDeviceAsync.number &&
        mapping.version == ::vxi11::kDeviceAsync.version &&
        mapping.protocol == ::vxi11::kIpProtocolTcp) {
        return m_abortPort;
    }
    // The protocol is not compared, since the portmapper is served on the same port over TCP and
    // UDP.
    if (mapping.program == kPortmapperProgram && mapping.version == kPortmapperVersion) {
        return m_context.settings.portmapperPort;
    }
    const std::lock_guard lock(m_mutex);
    for (const ::vxi11::PortMapping& other : m_others) {
        if (other.program == mapping.program && other.version == mapping.version &&
            other.protocol == mapping.protocol) {
            return other.port;
        }
    }
    return 0;
}

// Returns false when the record cannot be decoded as a call and so gets no reply; the TCP loop
// then ends the connection, while the UDP loop drops the datagram. Other errors are replies in
// themselves, tested from the outside in: RPC version, program, program version, procedure,
// arguments.
bool Portmapper::answer(const std::string& record, bool local, std::string& reply)
{
    XdrDecoder in(record);
    RpcCall call;
    if (!decodeRpcCall(in, call)) {
        return false;
    }
    RpcReply results(call.xid, AcceptStat::Success);
    ::vxi11::PortMapping mapping;
    if (call.rpcVersion != 2) {
        results = RpcReply::rpcVersionMismatch(call.xid);
    } else if (call.program != kPortmapperProgram) {
        results = RpcReply(call.xid, AcceptStat::ProgramUnavailable);
    } else if (call.version != kPortmapperVersion) {
        results =
            RpcReply(call.xid, AcceptStat::ProgramMismatch, kPortmapperVersion, kPortmapperVersion);
    } else if (call.procedure == Null) {
        // no results
    } else if (call.procedure == Dump) {
        // The list has a true before each entry and a false after the last. With both channels
        // present and nothing in m_others, that is four entries and five booleans.
        XdrEncoder out = results.encoder();
        const auto entry = [&](std::uint32_t program, std::uint32_t version, std::uint32_t protocol,
                               std::uint32_t port) {
            out.boolean(true);
            encode(out, ::vxi11::PortMapping{program, version, protocol, port});
        };
        const std::uint32_t ownPort = m_context.settings.portmapperPort;
        entry(kPortmapperProgram, kPortmapperVersion, ::vxi11::kIpProtocolTcp, ownPort);
        entry(kPortmapperProgram, kPortmapperVersion, ::vxi11::kIpProtocolUdp, ownPort);
        if (m_corePort != 0) {
            entry(::vxi11::kDeviceCore.number, 1, ::vxi11::kIpProtocolTcp, m_corePort);
            entry(::vxi11::kDeviceAsync.number, 1, ::vxi11::kIpProtocolTcp, m_abortPort);
        }
        const std::lock_guard lock(m_mutex);
        for (const ::vxi11::PortMapping& other : m_others) {
            entry(other.program, other.version, other.protocol, other.port);
        }
        out.boolean(false);
    } else if (call.procedure != Set && call.procedure != Unset && call.procedure != GetPort) {
        results = RpcReply(call.xid, AcceptStat::ProcedureUnavailable);
    } else if (!decode(in, mapping)) {
        results = RpcReply(call.xid, AcceptStat::GarbageArguments);
    } else if (call.procedure == GetPort) {
        XdrEncoder out = results.encoder();
        out.u32(portOf(mapping));
    } else {
        // Registrations only from this machine: another server beside this one.
        bool done = false;
        // A Set gets false for a remote caller, a port above 65535 or a mapping that already has
        // an answer, so it cannot replace this server's own channels. portOf() locks m_mutex
        // itself, hence the call before the lock is taken.
        if (local && call.procedure == Set && mapping.port <= 0xFFFF && portOf(mapping) == 0) {
            const std::lock_guard lock(m_mutex);
            if (m_others.size() < kMaxOtherMappings) {
                m_others.push_back(mapping);
                done = true;
            }
        } else if (local && call.procedure == Unset) {
            const std::lock_guard lock(m_mutex);
            const auto before = m_others.size();
            // The protocol is not compared, so one Unset removes a program version's TCP and UDP
            // mappings together. If two of three entries match, the size goes from 3 to 1 and the
            // answer is true; if none does, it is false.
            std::erase_if(m_others, [&](const ::vxi11::PortMapping& other) {
                return other.program == mapping.program && other.version == mapping.version;
            });
            done = m_others.size() != before;
        }
        XdrEncoder out = results.encoder();
        out.boolean(done);
    }
    reply = std::move(results.record());
    return true;
}

namespace {

// One call to the portmapper on this machine's `port`, over UDP; its boolean result.
bool callPortmapper(std::uint16_t port, std::uint32_t procedure,
                    const ::vxi11::PortMapping& mapping, bool& result)
{
    // Shared between calls, so that a late reply to an earlier one is not taken for the answer to
    // this one. It is incremented before use, so the first call carries 0x5E7E0001.
    static std::atomic<std::uint32_t> xid{0x5E7E0000};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::uint32_t callXid = ++xid;
    std::string call = beginCallRecord(callXid, kPortmapperProgram, kPortmapperVersion, procedure);
    XdrEncoder out(call);
    encode(out, mapping);
    // Tells whether a boolean came back, not what it was: a refusal is answered with `result`
    // false.
    bool answered = false;
    if (::sendto(fd, call.data() + RpcReply::kMarkBytes, call.size() - RpcReply::kMarkBytes, 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
        pollfd entry{fd, POLLIN, 0};
        char buffer[512];
        // Replies with another xid are passed over, and the wait starts afresh after each.
        while (::poll(&entry, 1, kRegistrationWaitMs) > 0) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            XdrDecoder in(std::span<const char>(buffer, static_cast<std::size_t>(got)));
            const ::vxi11::ReplyHeader header = ::vxi11::decodeReplyHeader(in, callXid);
            if (header.kind == ::vxi11::ReplyKind::NotOurs) {
                continue;
            }
            // An RPC error in reply to this call leaves this false, so the callers treat it like
            // silence.
            answered = header.kind == ::vxi11::ReplyKind::Results && in.boolean(result);
            break;
        }
    }
    ::close(fd);
    return answered;
}

} // namespace

// Sets the core mapping, then the abort mapping, with the portmapper that holds the port. Both
// must succeed; otherwise `error` is set and neither is meant to stay.
bool Portmapper::registerElsewhere(std::string& error)
{
    const std::uint16_t port = m_context.settings.portmapperPort;
    const ::vxi11::PortMapping mappings[] = {
        {::vxi11::kDeviceCore.number, 1, ::vxi11::kIpProtocolTcp, m_corePort},
        {::vxi11::kDeviceAsync.number, 1, ::vxi11::kIpProtocolTcp, m_abortPort},
    };
    for (const ::vxi11::PortMapping& mapping : mappings) {
        bool set = false;
        if (!callPortmapper(port, Set, mapping, set)) {
            error = "the portmapper on port " + std::to_string(port) + " does not answer";
            // The core mapping may already be in place when the abort one fails, and would send
            // clients to a server that did not start.
            unregisterElsewhere();
            return false;
        }
        if (!set) {
            // A registration left by a server that did not stop: this one takes its place.
            bool unset = false;
            // The outcome is not looked at, because the second Set decides whether the mapping
            // could be replaced.
            callPortmapper(port, Unset, mapping, unset);
            if (!callPortmapper(port, Set, mapping, set) || !set) {
                error = "the portmapper on port " + std::to_string(port) +
                        " refuses the VXI-11 registrations";
                unregisterElsewhere();
                return false;
            }
        }
        m_registered = true;
    }
    return true;
}

// Withdraws both mappings without looking at the answers, since a caller here is already giving up
// or closing. A portmapper that stays silent costs two waits of 1000 ms. The port is sent as 0
// because Unset goes by program and version.
void Portmapper::unregisterElsewhere()
{
    for (const std::uint32_t program :
         {::vxi11::kDeviceCore.number, ::vxi11::kDeviceAsync.number}) {
        bool unset = false;
        callPortmapper(m_context.settings.portmapperPort, Unset,
                       ::vxi11::PortMapping{program, 1, ::vxi11::kIpProtocolTcp, 0}, unset);
    }
    // Cleared so that the destructor does not repeat these calls after a failed
    // registerElsewhere().
    m_registered = false;
}

} // namespace serve::vxi11srv
