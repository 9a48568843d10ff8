/*
 * Opens one listening socket per configured address, all on one port, and accepts clients on a
 * single thread. start() binds everything before it launches the thread, so a failure on one
 * address yields no listener at all. The thread polls the sockets together with an eventfd, checks
 * each peer against the client filter, and passes allowed connections to the callback. The
 * destructor signals the eventfd, waits for the thread and only then closes the descriptors.
 */
#include "listener.h"

#include "serve_log.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace serve {
namespace {

constexpr int backlog = 64;

// A colon is enough to tell the families apart, because listenOn refuses anything but numeric
// addresses.
bool isIpv4(const std::string& host)
{
    return host.find(':') == std::string::npos;
}

// A listening socket on host:port, or -1 with `error` saying why. "::" alone takes IPv4
// clients as well; beside an IPv4 address it takes IPv6 only, so both can be bound.
int listenOn(const std::string& host, std::uint16_t port, bool v6Only, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and service only, so start-up never waits for a name lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        error =
            "listen address " + host + ": not a numeric address (" + gai_strerror(resolved) + ")";
        return -1;
    }
    // Non-blocking because a client may vanish between poll and accept; a blocking accept would
    // then hold the thread, and with it the destructor.
    const int socketFd =
        ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (socketFd < 0) {
        error = "listen address " + host + ": " + std::strerror(errno);
        freeaddrinfo(found);
        return -1;
    }
    const int on = 1;
    // Lets a restarted server bind while connections of the previous run still linger in
    // TIME_WAIT.
    setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (found->ai_family == AF_INET6) {
        // Set explicitly in both cases, so the system's default for IPv6 sockets does not decide
        // whether "::" takes IPv4 clients.
        const int only = v6Only ? 1 : 0;
        setsockopt(socketFd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    const bool bound = ::bind(socketFd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!bound || ::listen(socketFd, backlog) != 0) {
        error = "listen address " + host + " port " + service + ": " + std::strerror(errno);
        ::close(socketFd);
        return -1;
    }
    return socketFd;
}

// Asks the kernel which port a socket bound to port 0 was given; 0 if it cannot say.
std::uint16_t boundPort(int socketFd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

} // namespace

std::unique_ptr<Listener> Listener::start(const ServeSettings& settings, std::uint16_t port,
                                          Accept accept, std::string& error)
{
    std::unique_ptr<Listener> listener(new Listener);
    // Only the address is kept: the settings must outlive the listener, as the thread reads the
    // client filter through it.
    listener->m_settings = &settings;
    listener->m_accept = std::move(accept);
    if (settings.listen.empty()) {
        error = "no listen address";
        return nullptr;
    }
    bool anyIpv4 = false;
    for (const ListenAddress& address : settings.listen) {
        anyIpv4 = anyIpv4 || isIpv4(address.host);
    }
    std::uint16_t chosen = port;
    for (const ListenAddress& address : settings.listen) {
        const int socketFd = listenOn(address.host, chosen, anyIpv4, error);
        if (socketFd < 0) {
            return nullptr; // the destructor closes those already bound
        }
        listener->m_sockets.push_back(socketFd);
        // With port 0 the first address picks, say, 40123 and the others must get 40123 too; if it
        // is in use on one of them, start fails.
        if (chosen == 0) {
            chosen = boundPort(socketFd); // every further address on the same port
        }
    }
    listener->m_port = chosen;
    listener->m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener->m_wake < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    // Launched last: run() reads the sockets, the eventfd and the port without a lock, so they
    // must be final by now. The raw pointer stays good when the unique_ptr is moved.
    listener->m_thread = std::thread([raw = listener.get()] { raw->run(); });
    return listener;
}

Listener::~Listener()
{
    // Not joinable when start() gave up early; then only the descriptors opened so far are closed.
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    for (const int socketFd : m_sockets) {
        ::close(socketFd);
    }
    if (m_wake >= 0) {
        ::close(m_wake);
    }
}

void Listener::run()
{
    std::vector<pollfd> watched;
    for (const int socketFd : m_sockets) {
        watched.push_back({socketFd, POLLIN, 0});
    }
    // Kept as the last entry: the loop below reads it with back() and leaves it out when it goes
    // through the sockets.
    watched.push_back({m_wake, POLLIN, 0});
    int pause = -1; // milliseconds; set while the process is out of descriptors
    for (;;) {
        const int ready = ::poll(watched.data(), watched.size(), pause);
        if (ready < 0 && errno != EINTR) {
            logLine(std::string("accept loop ends: poll: ") + std::strerror(errno));
            return;
        }
        // Looked at before any accept, so a stop request wins over waiting clients.
        if (watched.back().revents != 0) {
            return;
        }
        pause = -1;
        for (std::size_t i = 0; i + 1 < watched.size(); ++i) {
            // When poll timed out after a pause (ready is 0), every socket is tried even though
            // none is flagged.
            if (watched[i].revents == 0 && ready != 0) {
                continue;
            }
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            // Blocking for the callee, whatever the listening socket is.
            const int client = ::accept4(watched[i].fd, reinterpret_cast<sockaddr*>(&peer),
                                         &peerLength, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The pending client stays queued: look again shortly rather than spin.
                    pause = 100;
                }
                continue; // EAGAIN, ECONNABORTED, EINTR: nothing to take now
            }
            const auto* peerAddress = reinterpret_cast<const sockaddr*>(&peer);
            std::string text = peerText(peerAddress, peerLength);
            if (!m_settings->clients.allows(peerAddress, peerLength)) {
                // Reset, not a graceful close: a client that would wait on a half-closed
                // connection hears at once that it is refused, and the server keeps no
                // closing state for it.
                const linger abort{1, 0};
                // A linger time of zero makes close send a reset and drop unsent data.
                setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(client);
                logLine("refused " + text + " on port " + std::to_string(m_port) +
                        ": not in the allowed networks");
                continue;
            }
            const int on = 1;
            // Sends small messages at once instead of holding them back to be joined with later
            // ones.
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Runs on this thread, so no further client is accepted until the callback returns. It
            // owns the descriptor from here on.
            m_accept(AcceptedClient{client, std::move(text)});
        }
    }
}

} // namespace serve
