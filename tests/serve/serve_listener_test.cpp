// The accept loop on real TCP in the test's own network namespace: every listen address on one
// port, accepted clients handed on as promised, refused ones closed and logged.
#include "listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

using serve::AcceptedClient;
using serve::Listener;
using serve::ServeSettings;

// What the listener hands on, for the test thread to wait on.
class Accepted {
  public:
    // The lambda keeps a pointer to this object, so an Accepted has to outlive the listener it is
    // given to. The tests below declare it before the listener, which destroys the listener first.
    serve::Listener::Accept callback()
    {
        return [this](AcceptedClient client) {
            // The listener may call this while the test thread is inside next(), so the list is
            // changed under the mutex that next() waits with.
            std::lock_guard lock(m_mutex);
            m_clients.push_back(std::move(client));
            m_changed.notify_all();
        };
    }
    // The next client handed on, waiting at most a few seconds for it.
    std::optional<AcceptedClient> next()
    {
        std::unique_lock lock(m_mutex);
        // The condition is tested before the first wait, so a client handed on before next() was
        // called is returned at once, and a spurious wake-up does not end the wait.
        if (!m_changed.wait_for(lock, std::chrono::seconds(5),
                                [this] { return m_taken < m_clients.size(); })) {
            return std::nullopt;
        }
        // What is returned is a copy; the list keeps its entry and the destructor closes the
        // descriptor. Callers must not close it themselves.
        return m_clients[m_taken++];
    }
    // Counts clients handed on so far, including those next() has already returned, since the list
    // does not shrink.
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_clients.size();
    }
    // Closes the descriptors of all clients handed on, taken by next() or not. No lock is held, so
    // no callback may be running by now.
    ~Accepted()
    {
        for (const AcceptedClient& client : m_clients) {
            ::close(client.descriptor);
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<AcceptedClient> m_clients;
    std::size_t m_taken = 0;
};

// A connected client socket to host:port, or -1.
int connectTo(const std::string& host, std::uint16_t port, const std::string& from = {})
{
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
    if (host.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
        family = AF_INET6;
    }
    const int socketFd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding first fixes the source address the listener will see as the peer. The port stays 0,
    // so the kernel picks one. The structure is the IPv4 one, so this works for IPv4 hosts.
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        EXPECT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
            << std::strerror(errno);
    }
    if (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(socketFd);
        return -1;
    }
    return socketFd;
}

// Refused outright: the connection reset, not closed in good order.
bool resetByPeer(int socketFd)
{
    // A reset wakes poll() as well, through the error flags it reports without being asked, so one
    // wait covers both a reset and an orderly close.
    pollfd watched{socketFd, POLLIN, 0};
    if (::poll(&watched, 1, 5000) != 1) {
        return false;
    }
    char byte = 0;
    // An orderly close would make recv() return 0. A negative result with ECONNRESET is what tells
    // a reset from it.
    return ::recv(socketFd, &byte, 1, 0) < 0 && errno == ECONNRESET;
}

TEST(ListenerTest, ServesEveryListenAddressOnOnePortAndHandsOnClientsAsPromised)
{
    ServeSettings settings; // 127.0.0.1 and ::1
    Accepted accepted;
    std::string error;
    // Port 0 asks for any free port. Both hosts in the loop below are then reached at the one
    // number port() reports, which shows the two addresses share it.
    const auto listener = Listener::start(settings, 0, accepted.callback(), error);
    ASSERT_NE(listener, nullptr) << error;
    ASSERT_NE(listener->port(), 0);

    for (const std::string host : {"127.0.0.1", "::1"}) {
        const int client = connectTo(host, listener->port());
        ASSERT_GE(client, 0) << host;
        const std::optional<AcceptedClient> served = accepted.next();
        ASSERT_TRUE(served.has_value()) << host;
        EXPECT_THAT(served->peer, testing::StartsWith(host == "::1" ? "[::1]:" : "127.0.0.1:"));
        const int fd = served->descriptor;
        // Blocking mode matters to the recv() further down as well: it waits for the byte instead
        // of failing when the byte has not arrived yet.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking";
        // Close-on-exec belongs to the descriptor, not to the open socket, so it is read with
        // F_GETFD rather than F_GETFL.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "close-on-exec";
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "TCP_NODELAY";
        // The descriptor is the client's connection.
        ASSERT_EQ(::send(client, "x", 1, 0), 1);
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'x');
        ::close(client);
    }
}

TEST(ListenerTest, ClosesRefusedClientsAndHandsOnTheAllowedOnes)
{
    // 127.0.0.2 may connect, 127.0.0.3 may not: both are loopback, so the namespace's lo
    // stands in for two hosts.
    ServeSettings settings;
    settings.listen = {{"0.0.0.0"}};
    std::string error;
    settings.clients = *serve::ClientFilter::fromNetworks({"127.0.0.2"}, error);
    Accepted accepted;
    const auto listener = Listener::start(settings, 0, accepted.callback(), error);
    ASSERT_NE(listener, nullptr) << error;

    // Capture starts once the listener is up and ends after the allowed client was handed on, so
    // the refusal in between falls inside it.
    testing::internal::CaptureStderr();
    const int refused = connectTo("127.0.0.1", listener->port(), "127.0.0.3");
    ASSERT_GE(refused, 0); // the kernel completes the handshake; the listener then resets it
    EXPECT_TRUE(resetByPeer(refused));
    ::close(refused);
    const int allowed = connectTo("127.0.0.1", listener->port(), "127.0.0.2");
    ASSERT_GE(allowed, 0);
    const std::optional<AcceptedClient> served = accepted.next();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(served.has_value());
    EXPECT_THAT(served->peer, testing::StartsWith("127.0.0.2:"));
    // The refused client's connect() succeeded too, so one entry here shows that it did not reach
    // the callback.
    EXPECT_EQ(accepted.count(), 1u);
    EXPECT_THAT(log, testing::HasSubstr("refused 127.0.0.3:"));
    ::close(allowed);
}

// With "::" as the sole listen address, the IPv4 client can come in through the IPv6 socket alone.
TEST(ListenerTest, WildcardIpv6AloneAlsoTakesIpv4Clients)
{
    ServeSettings settings;
    settings.listen = {{"::"}};
    Accepted accepted;
    std::string error;
    const auto listener = Listener::start(settings, 0, accepted.callback(), error);
    ASSERT_NE(listener, nullptr) << error;
    const int client = connectTo("127.0.0.1", listener->port());
    ASSERT_GE(client, 0);
    const std::optional<AcceptedClient> served = accepted.next();
    ASSERT_TRUE(served.has_value());
    // Seen as ::ffff:127.0.0.1, matched and shown as the IPv4 address.
    EXPECT_THAT(served->peer, testing::StartsWith("127.0.0.1:"));
    ::close(client);
}

TEST(ListenerTest, SaysWhichAddressCouldNotBeHad)
{
    struct Case {
        std::vector<serve::ListenAddress> listen;
        // When false the row asks for port 0, so a busy port cannot be the reason for the failure.
        bool takenPort;
        std::string named;
    };
    ServeSettings taken;
    Accepted accepted;
    std::string error;
    // Listens on both loopback addresses and has to stay alive through the loop, since the third
    // row fails because this listener holds the port.
    const auto holder = Listener::start(taken, 0, accepted.callback(), error);
    ASSERT_NE(holder, nullptr) << error;
    // The second row pairs an address that can be bound with one that cannot: start() must give up
    // as a whole and name the failing one. In the third row both are held, and the one listed
    // first is named.
    const Case cases[] = {
        {{{"localhost"}}, false, "localhost"},              // names are not resolved
        {{{"127.0.0.1"}, {"10.9.9.9"}}, false, "10.9.9.9"}, // not this host's
        {{{"::1"}, {"127.0.0.1"}}, true, "::1 port"},       // held by the first listener
        {{}, false, "no listen address"},
    };
    for (const Case& row : cases) {
        ServeSettings settings;
        settings.listen = row.listen;
        error.clear();
        const std::uint16_t port = row.takenPort ? holder->port() : 0;
        EXPECT_EQ(Listener::start(settings, port, accepted.callback(), error), nullptr)
            << row.named;
        EXPECT_THAT(error, testing::HasSubstr(row.named));
    }
}

TEST(ListenerTest, StopsPromptlyWithClientsStillConnected)
{
    ServeSettings settings;
    Accepted accepted;
    std::string error;
    auto listener = Listener::start(settings, 0, accepted.callback(), error);
    ASSERT_NE(listener, nullptr) << error;
    // Copied now, because the listener is gone when the port is tried again.
    const std::uint16_t port = listener->port();
    const int client = connectTo("127.0.0.1", port);
    ASSERT_TRUE(accepted.next().has_value());
    listener.reset();
    // Nothing listens any more; the accepted connection is still the callee's and open.
    EXPECT_EQ(connectTo("127.0.0.1", port), -1);
    // MSG_NOSIGNAL turns a broken connection into a failed check instead of a SIGPIPE that would
    // end the test program.
    ASSERT_EQ(::send(client, "y", 1, MSG_NOSIGNAL), 1);
    ::close(client);
}

} // namespace
