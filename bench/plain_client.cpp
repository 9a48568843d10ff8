/*
 * Connects once in the constructor and keeps that blocking socket for every query, so connection
 * set-up stays out of a query's time.
 */
#include "plain_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

PlainClient::PlainClient(std::uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

PlainClient::~PlainClient()
{
    ::close(m_fd);
}

void PlainClient::query(const std::string& command, char* into, std::size_t size)
{
    ::send(m_fd, command.data(), command.size(), MSG_NOSIGNAL);
    std::size_t have = 0;
    // TCP may deliver an answer in pieces: with 10 of 27 bytes in, the next receive asks for 17 at
    // into + 10. End of stream or an error leaves the rest of `into` unwritten.
    while (have < size) {
        const ssize_t got = ::recv(m_fd, into + have, size - have, 0);
        if (got <= 0) {
            return;
        }
        have += static_cast<std::size_t>(got);
    }
}

} // namespace bench
