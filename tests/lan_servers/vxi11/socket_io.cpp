/*
 * Opens the listening sockets and sends on connected ones. Both sendAll forms loop until the last
 * byte is out, because the kernel may take only part of what it is given, and both start again
 * after a signal.
 */
#include "socket_io.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

int openListener(std::uint32_t address, std::uint16_t port, bool stream, std::uint16_t& boundPort,
                 std::string& error)
{
    const int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Linux refuses a datagram to a broadcast address unless the socket has this option.
    if (!stream) {
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    socklen_t length = sizeof local;
    // getsockname overwrites `local`, which is how a caller who passed port 0 learns the port the
    // system picked.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (stream && ::listen(fd, 64) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // The text is made before the close, which could change errno.
        error = "port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    boundPort = ntohs(local.sin_port);
    return fd;
}

bool sendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
        // process.
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool sendAll(int socket, std::vector<std::string_view> pieces)
{
    std::vector<iovec> vectors;
    for (const std::string_view piece : pieces) {
        // Without empty pieces each entry has bytes to send, so a return of 0 cannot come from a
        // list of nothing.
        if (!piece.empty()) {
            vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
        }
    }
    std::size_t next = 0;
    while (next < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + next;
        message.msg_iovlen = vectors.size() - next;
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        auto count = static_cast<std::size_t>(sent);
        // Steps over the pieces that went out whole, then trims the one cut in the middle: with
        // pieces of 4, 24 and 8 bytes and 30 sent, two are passed and the third keeps its last 6.
        while (next < vectors.size() && count >= vectors[next].iov_len) {
            count -= vectors[next++].iov_len;
        }
        if (count > 0) {
            vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + count;
            vectors[next].iov_len -= count;
        }
    }
    return true;
}
