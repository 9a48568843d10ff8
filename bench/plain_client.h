// The benchmarks' floor client: one TCP connection to a port on loopback, TCP_NODELAY on; a
// query is one send, then receives until the whole answer came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class PlainClient {
  public:
    explicit PlainClient(std::uint16_t port);
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // One write, then reads until `size` bytes came (the whole answer), or the peer went.
    void query(const std::string& command, char* into, std::size_t size);

  private:
    int m_fd = -1;
};

} // namespace bench
