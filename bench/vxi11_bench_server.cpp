/*
 * Plays a VXI-11 instrument for the benchmark clients, along with a raw stream that sends the same
 * block without RPC. The portmapper handler tells a client the core port, and the core handler
 * then decodes each call, keeps the progress of a block read and answers through reply(). Each
 * handler loops on one connection and returns when receiving or sending fails. The block and the
 * core port are set in the constructor before the listeners start, and the handlers just read
 * them.
 */
#include "vxi11_bench_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vxi11_bench {

namespace {

std::uint32_t u32(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void put32(std::string& out, std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

// False covers an error as well as a peer that closes, even midway, so `into` may then be partly
// filled.
bool receiveExactly(int fd, char* into, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got <= 0) {
            return false;
        }
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Sends the pieces in order without joining them, so a large block is not copied in user space. It
// works on its own copy of the iovecs because a partial send has to move their bases and lengths.
bool sendAll(int fd, const iovec* pieces, int count)
{
    std::vector<iovec> left(pieces, pieces + count);
    std::size_t first = 0;
    for (;;) {
        // Empty pieces are skipped, as a sendmsg of nothing but empty pieces returns 0 and would
        // be taken for a failure below.
        while (first < left.size() && left[first].iov_len == 0) {
            ++first;
        }
        if (first == left.size()) {
            return true;
        }
        msghdr message{};
        message.msg_iov = left.data() + first;
        message.msg_iovlen = left.size() - first;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the whole process.
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        // Uses up what was sent piece by piece: with a 40-byte head and 50 bytes sent, the head is
        // finished and the data piece starts 10 bytes further on.
        while (sent > 0 && first < left.size()) {
            const auto step =
                std::min<std::size_t>(static_cast<std::size_t>(sent), left[first].iov_len);
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + step;
            left[first].iov_len -= step;
            sent -= static_cast<ssize_t>(step);
            if (left[first].iov_len == 0) {
                ++first;
            }
        }
    }
}

// One whole call record into `record` (bench clients send single-fragment records).
bool receiveCall(int fd, std::string& record)
{
    char mark[4];
    if (!receiveExactly(fd, mark, 4)) {
        return false;
    }
    record.resize(u32(mark) & 0x7FFFFFFFu);
    return receiveExactly(fd, record.data(), record.size());
}

// `results` must already end with the length word of `data` when there is any. `data` is sent from
// where it lies and must stay valid until this returns.
bool reply(int fd, std::uint32_t xid, const std::string& results, const char* data = nullptr,
           std::size_t dataSize = 0)
{
    std::string head;
    const std::size_t padding = (4 - dataSize % 4) % 4;
    // 24 is the transaction id and the five words after it. The padding belongs to the record, so
    // it counts in the mark too.
    put32(head, 0x80000000u | static_cast<std::uint32_t>(24 + results.size() + dataSize + padding));
    put32(head, xid);
    // Type 1 for a reply, accepted, an empty verifier of two words, and success.
    for (const std::uint32_t word : {1u, 0u, 0u, 0u, 0u}) {
        put32(head, word);
    }
    head += results;
    static const char zeros[4] = {};
    const iovec pieces[3] = {{head.data(), head.size()},
                             {const_cast<char*>(data), dataSize},
                             {const_cast<char*>(zeros), padding}};
    return sendAll(fd, pieces, 3);
}

} // namespace

BenchServer::BenchServer() : m_block(kBlockSize, '\0')
{
    for (std::size_t i = 0; i < m_block.size(); ++i) {
        m_block[i] = static_cast<char>('A' + i % 26);
    }
    // Port 111 is where clients look for a portmapper. The other two ports come back from listen()
    // and are passed on.
    m_listeners.listen(111, [this](int fd) { servePortmapper(fd); });
    m_corePort = m_listeners.listen(0, [this](int fd) { serveCore(fd); });
    m_streamPort = m_listeners.listen(0, [this](int fd) { serveStream(fd); });
    m_listeners.start();
}

// Answers every call with the core port, whatever program or procedure it asks for.
void BenchServer::servePortmapper(int fd)
{
    std::string call;
    while (receiveCall(fd, call)) {
        std::string results;
        put32(results, m_corePort);
        if (!reply(fd, u32(call.data()), results)) {
            break;
        }
    }
}

void BenchServer::serveCore(int fd)
{
    std::string call;
    std::string command;
    // Local to the connection, so a block read on one link leaves the others alone.
    std::size_t blockSent = kBlockSize; // none under way
    // 40 bytes is the ten-word header with empty credential and verifier; the arguments are taken
    // to start right after it.
    while (receiveCall(fd, call) && call.size() >= 40) {
        const std::uint32_t xid = u32(call.data());
        // The sixth header word, after transaction id, type, RPC version, program and program
        // version.
        const std::uint32_t procedure = u32(call.data() + 20);
        const char* arguments = call.data() + 40;
        std::string results;
        bool sent = true;
        switch (procedure) {
        case 10: // create_link: link 0, no abort port, maxRecvSize
            for (const std::uint32_t word : {0u, 0u, 0u, 0x100000u}) {
                put32(results, word);
            }
            sent = reply(fd, xid, results);
            break;
        case 11: { // device_write
            const std::uint32_t length = u32(arguments + 16);
            command.assign(arguments + 20, length);
            if (command.starts_with("BLOCK?")) {
                // Starts the block from its first byte, even if an earlier one was read in part.
                blockSent = 0;
            }
            put32(results, 0);
            put32(results, length);
            sent = reply(fd, xid, results);
            break;
        }
        case 12: { // device_read
            const std::uint32_t request = u32(arguments + 4);
            const char* data = kIdentity;
            std::size_t size = std::strlen(kIdentity);
            if (blockSent < kBlockSize) {
                size = std::min<std::size_t>(request, kBlockSize - blockSent);
                data = m_block.data() + blockSent;
                blockSent += size;
            }
            // Also true for the identity, as blockSent then equals kBlockSize. A client reading 16
            // MiB by 1 MiB gets reason 1 (count reached) fifteen times, then 4 (END) with the last
            // piece.
            const bool end = blockSent >= kBlockSize;
            put32(results, 0);
            put32(results, end ? 4 : 1);
            put32(results, static_cast<std::uint32_t>(size));
            sent = reply(fd, xid, results, data, size);
            break;
        }
        default: // destroy_link and the rest: no error
            put32(results, 0);
            sent = reply(fd, xid, results);
            break;
        }
        if (!sent) {
            break;
        }
    }
}

// Sends the block for each newline received, without looking at the text before it.
void BenchServer::serveStream(int fd)
{
    char line[64];
    std::size_t have = 0;
    for (;;) {
        // 64 bytes with no newline leave no room, so recv is asked for 0 bytes, returns 0 and the
        // connection ends.
        const ssize_t got = ::recv(fd, line + have, sizeof line - have, 0);
        if (got <= 0) {
            return;
        }
        have += static_cast<std::size_t>(got);
        const void* end = std::memchr(line, '\n', have);
        if (end == nullptr) {
            continue;
        }
        // Also discards anything after the newline, so a client has to take its block before it
        // asks again, as StreamFloor does.
        have = 0;
        const iovec block{m_block.data(), m_block.size()};
        if (!sendAll(fd, &block, 1)) {
            return;
        }
    }
}

} // namespace vxi11_bench
