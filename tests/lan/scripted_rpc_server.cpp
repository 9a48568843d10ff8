/*
 * Runs a loopback TCP server that cuts each connection's byte stream into ONC RPC call records and
 * hands them to a script, which writes its own reply to the socket. One thread accepts and each
 * connection gets its own, so the script can run on several threads at once. They all poll the
 * read end of one pipe beside their socket, and closing its write end stops them. The free
 * functions encode, decode and send the big-endian words and records that replies are built from.
 */
#include "scripted_rpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace scripted_rpc {

std::string be32(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Yields all ones when fewer than four bytes remain, so a short record decodes without reading
// past its end; a genuine 0xFFFFFFFF looks the same.
std::uint32_t u32At(const std::string& bytes, std::size_t offset)
{
    if (bytes.size() < offset + 4) {
        return 0xFFFFFFFFu;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::string replyRecord(std::uint32_t xid, const std::string& results)
{
    // The header words are XID, REPLY, accepted, verifier flavour, verifier length and SUCCESS.
    // With 4 bytes of results the body is 28 bytes and the mark 0x8000001C, its top bit meaning
    // last fragment.
    const std::string body = be32(xid) + be32(1) + be32(0) + be32(0) + be32(0) + be32(0) + results;
    return be32(0x80000000u | static_cast<std::uint32_t>(body.size())) + body;
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a departed
        // peer into a false return instead of a SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(sent);
    }
    return true;
}

bool sendTo(std::uint16_t port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      sendAll(fd, bytes);
    ::close(fd);
    return sent;
}

Server::Server(std::uint16_t port, Script script) : m_script(std::move(script))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("scripted RPC server: cannot listen");
    }
    m_port = ntohs(address.sin_port);
    // Started last, because the loop uses the listener and the pipe at once.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

Server::~Server()
{
    ::close(m_stop[1]); // every wait below sees the pipe's end
    // Once the acceptor has ended, nothing can add to m_connections while they are joined.
    m_acceptor.join();
    const std::lock_guard lock(m_mutex);
    for (std::thread& connection : m_connections) {
        connection.join();
    }
    ::close(m_stop[0]);
    ::close(m_listener);
}

void Server::acceptLoop()
{
    for (;;) {
        pollfd polled[2] = {{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        ::poll(polled, 2, -1);
        // The closed write end shows as POLLHUP, which poll reports though only POLLIN was asked
        // for.
        if (polled[0].revents != 0) {
            return;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }
}

void Server::serve(int fd)
{
    std::string pending;
    std::string record;
    for (;;) {
        pollfd polled[2] = {{m_stop[0], POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(polled, 2, -1);
        if (polled[0].revents != 0) {
            break;
        }
        char bytes[65536];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) {
            break;
        }
        pending.append(bytes, static_cast<std::size_t>(got));
        bool open = true;
        while (open && pending.size() >= 4) {
            const std::uint32_t mark = u32At(pending, 0);
            const std::size_t length = mark & 0x7FFFFFFFu;
            // An incomplete fragment stays in pending, mark included, and is parsed again after
            // the next recv.
            if (pending.size() < 4 + length) {
                break;
            }
            record.append(pending, 4, length);
            pending.erase(0, 4 + length);
            if ((mark & 0x80000000u) == 0) {
                continue;
            }
            Call call;
            call.xid = u32At(record, 0);
            call.program = u32At(record, 12);
            call.procedure = u32At(record, 20);
            // The header is ten words when credential and verifier are both empty, which these
            // fixed offsets rely on.
            call.arguments = record.size() > 40 ? record.substr(40) : std::string();
            record.clear();
            open = m_script(call, fd);
        }
        if (!open) {
            break;
        }
    }
    ::close(fd);
}

} // namespace scripted_rpc
