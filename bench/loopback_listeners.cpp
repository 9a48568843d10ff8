/*
 * Runs blocking connection handlers behind loopback ports. Each listen() adds a bound socket and
 * its handler, start() gives each such pair an accepting thread, and that thread starts one more
 * per connection. Closing the stop pipe's write end unwinds this from the inside out: an accepting
 * thread joins its connections before the destructor can join it.
 */
#include "loopback_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace bench {

LoopbackListeners::LoopbackListeners()
{
    if (::pipe2(m_stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("benchmark server: no pipe");
    }
}

// The read end and the listeners are closed only after the joins, because the accepting threads
// poll them until they leave their loops.
LoopbackListeners::~LoopbackListeners()
{
    ::close(m_stop[1]);
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    for (const int fd : m_listeners) {
        ::close(fd);
    }
    ::close(m_stop[0]);
}

std::uint16_t LoopbackListeners::listen(std::uint16_t port, std::function<void(int)> serve)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // 111 again at once
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("benchmark server: cannot listen on loopback port " +
                                 std::to_string(port));
    }
    // Socket and handler share an index. Running threads hold references into m_serves, which a
    // later push_back could move.
    m_listeners.push_back(fd);
    m_serves.push_back(std::move(serve));
    // For port 0 the kernel chose the number, and getsockname wrote it into `address`.
    return ntohs(address.sin_port);
}

void LoopbackListeners::start()
{
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        m_threads.emplace_back([this, i] { accept(m_listeners[i], m_serves[i]); });
    }
}

void LoopbackListeners::accept(int listener, const std::function<void(int)>& serve)
{
    std::vector<std::thread> connections;
    std::vector<int> open;
    for (;;) {
        pollfd polled[2] = {{m_stop[0], POLLIN, 0}, {listener, POLLIN, 0}};
        ::poll(polled, 2, -1);
        // Closing the write end shows up as POLLHUP, not POLLIN, so any event means stop.
        if (polled[0].revents != 0) {
            break;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        open.push_back(fd);
        connections.emplace_back([&serve, fd] { serve(fd); });
    }
    for (const int fd : open) {
        ::shutdown(fd, SHUT_RDWR); // ends each connection's blocking receive
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
    // Closed after the joins, so no descriptor number is reused while a handler still holds it;
    // `serve` must therefore leave closing to this loop.
    for (const int fd : open) {
        ::close(fd);
    }
}

} // namespace bench
