#include "rpc_test_client.h"

#include "socket_io.h"
#include "vxi11_numbers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

RpcTestClient::RpcTestClient(std::uint16_t port)
{
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(m_socket);
        // Makes connected() false and keeps the destructor from closing the descriptor again.
        m_socket = -1;
    }
}

RpcTestClient::~RpcTestClient()
{
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

void RpcTestClient::send(std::uint32_t program, std::uint32_t procedure,
                         const std::string& arguments, std::uint32_t version)
{
    // The XID is raised before use, so the first call has 0x1001 and lastXid() is the XID of the
    // latest call sent.
    sendAll(m_socket, markRecord(callMessage(++m_xid, program, version, procedure, arguments)));
}

std::optional<RpcTestClient::Reply>
RpcTestClient::call(std::uint32_t program, std::uint32_t procedure, const std::string& arguments,
                    std::chrono::milliseconds wait, std::uint32_t version)
{
    send(program, procedure, arguments, version);
    return receive(wait);
}

// Reads one record fragment by fragment, so that the test sees how many there were.
std::optional<RpcTestClient::Reply> RpcTestClient::receive(std::chrono::milliseconds wait)
{
    // One deadline for the whole record, so many small fragments cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Reads until m_buffer holds at least `size` bytes. On a timeout or a closed connection it
    // returns false and leaves what has come in the buffer.
    const auto fill = [&](std::size_t size) {
        while (m_buffer.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{m_socket, POLLIN, 0};
            // The test for time left comes first because a negative timeout would make poll wait
            // without end.
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            char chunk[65536];
            const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return false;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    };
    std::string record;
    Reply reply;
    for (bool last = false; !last;) {
        if (!fill(4)) {
            return std::nullopt;
        }
        const std::uint32_t mark = XdrReader(m_buffer).uint();
        last = (mark & rpc::kLastFragment) != 0;
        const std::size_t length = mark & ~rpc::kLastFragment;
        // The mark is still at the front of m_buffer, so the fragment is whole at 4 + length
        // bytes. A mark that claims more than ever comes ends in the timeout.
        if (!fill(4 + length)) {
            return std::nullopt;
        }
        record.append(m_buffer, 4, length);
        m_buffer.erase(0, 4 + length);
        ++reply.fragments;
    }
    XdrReader reader(record);
    reply.xid = reader.uint();
    const std::uint32_t type = reader.uint();
    const std::uint32_t status = reader.uint();
    reader.uint(); // verifier
    reader.opaque();
    reply.acceptStat = reader.uint();
    // A denied reply or a record that is no reply counts as nothing. The XID is handed back
    // unchecked, so that a test can see a stale one.
    if (reader.failed() || type != rpc::kReply || status != rpc::kMsgAccepted) {
        return std::nullopt;
    }
    reply.results = std::string(reader.rest());
    return reply;
}

namespace core_args {

std::string createLink(const std::string& device, bool lockDevice, std::uint32_t lockTimeoutMs)
{
    XdrWriter writer;
    writer.putInt(1234);
    writer.putBool(lockDevice);
    writer.putUint(lockTimeoutMs);
    writer.putOpaque(device);
    return writer.take();
}

std::string write(std::int32_t link, const std::string& data, std::uint32_t flags,
                  std::uint32_t ioTimeoutMs, std::uint32_t lockTimeoutMs)
{
    XdrWriter writer;
    writer.putInt(link);
    writer.putUint(ioTimeoutMs);
    writer.putUint(lockTimeoutMs);
    writer.putUint(flags);
    writer.putOpaque(data);
    return writer.take();
}

std::string read(std::int32_t link, std::uint32_t requestSize, std::uint32_t flags, char termChar,
                 std::uint32_t ioTimeoutMs, std::uint32_t lockTimeoutMs)
{
    XdrWriter writer;
    writer.putInt(link);
    writer.putUint(requestSize);
    writer.putUint(ioTimeoutMs);
    writer.putUint(lockTimeoutMs);
    writer.putUint(flags);
    // The step through uint8_t keeps a signed char from being extended: 0xFF goes out as 255, not
    // as 0xFFFFFFFF.
    writer.putUint(static_cast<std::uint8_t>(termChar));
    return writer.take();
}

// Used for the calls that take no data of their own: status byte, trigger, clear and remote.
std::string generic(std::int32_t link, std::uint32_t flags, std::uint32_t lockTimeoutMs)
{
    XdrWriter writer;
    writer.putInt(link);
    writer.putUint(flags);
    writer.putUint(lockTimeoutMs);
    writer.putUint(1000);
    return writer.take();
}

std::string lock(std::int32_t link, std::uint32_t flags, std::uint32_t lockTimeoutMs)
{
    XdrWriter writer;
    writer.putInt(link);
    writer.putUint(flags);
    writer.putUint(lockTimeoutMs);
    return writer.take();
}

std::string link(std::int32_t link)
{
    XdrWriter writer;
    writer.putInt(link);
    return writer.take();
}

} // namespace core_args
