/*
 * Sends one command to a usbtmc node and gathers the answer over several reads, up to a limit;
 * queryThroughKernel only adds opening and closing the node around queryOpenNode.
 */
#include "kernel_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// An answer in several messages takes one read() each; more than this means it never ended.
constexpr int kMostReads = 64;

std::string failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

PeerAnswer queryThroughKernel(const std::string& node, const std::string& command)
{
    const int fd = open(node.c_str(), O_RDWR);
    if (fd < 0) {
        return PeerAnswer{{}, failure("open")};
    }
    PeerAnswer answer = queryOpenNode(fd, command);
    close(fd);
    return answer;
}

PeerAnswer queryOpenNode(int fd, const std::string& command)
{
    PeerAnswer answer;
    const std::string message = command + "\n";
    if (write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
        answer.error = failure("write");
        return answer;
    }
    std::array<char, 4096> buffer{};
    for (int reads = 0; reads < kMostReads; ++reads) {
        const ssize_t received = read(fd, buffer.data(), buffer.size());
        if (received < 0) {
            // Bytes from earlier reads stay in the answer beside the error.
            answer.error = failure("read");
            break;
        }
        answer.bytes.append(buffer.data(), static_cast<std::size_t>(received));
        // Only a line feed at the end of what has come so far stops the loop, not one in the
        // middle of a read; a zero-length read stops it too, without an error.
        if (received == 0 || answer.bytes.ends_with('\n')) {
            break;
        }
    }
    return answer;
}
