// A TCP ONC RPC server for the VXI-11 client's tests, written apart from the client's codec:
// it hands each call record to a script, which answers with whatever bytes it likes (well
// formed, stale, garbage, nothing), so the client meets good and hostile servers alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scripted_rpc {

struct Call {
    std::uint32_t xid = 0;
    std::uint32_t program = 0;
    std::uint32_t procedure = 0;
    std::string arguments; // after the header, as sent
};

std::string be32(std::uint32_t value);
std::uint32_t u32At(const std::string& bytes, std::size_t offset);
// A reply record (mark, accepted SUCCESS, empty verifier) carrying `results`.
std::string replyRecord(std::uint32_t xid, const std::string& results);
bool sendAll(int fd, const std::string& bytes);

class Server {
  public:
    // The script answers one call on connection `fd`; false closes that connection.
    using Script = std::function<bool(const Call&, int fd)>;
    // On 127.0.0.1:`port` (0: any).
    Server(std::uint16_t port, Script script);
    ~Server();
    std::uint16_t port() const { return m_port; }

  private:
    void acceptLoop();
    void serve(int fd);

    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::uint16_t m_port = 0;
    Script m_script;
    std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

// Connects to 127.0.0.1:`port` and sends `bytes` (the device side of the interrupt channel).
bool sendTo(std::uint16_t port, const std::string& bytes);

} // namespace scripted_rpc
