// The HiSLIP benchmark's device on loopback, as quick as a device can be so the client's cost
// shows: a HiSLIP port that answers "*IDN?" and "BLOCK?" (a definite-length block of
// kBlockSize bytes), and beside it a plain TCP port that answers the same lines with the same
// bytes, the floor. Both do the same work per query: answers made once, one receive and one
// send each on a blocking socket, a thread per connection, nothing polled.
#pragma once

#include "loopback_listeners.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace hislip_bench {

inline constexpr std::size_t kBlockSize = std::size_t{16} << 20;
inline constexpr const char* kIdentity = "BenchTalk,HiSLIP bench,0,1.0\n";

class BenchServer {
  public:
    BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    std::uint16_t hislipPort() const { return m_hislipPort; }
    std::uint16_t plainPort() const { return m_plainPort; }
    // The whole answer to "BLOCK?": "#8", the size, the data and a line feed.
    const std::string& blockAnswer() const { return m_blockAnswer; }

  private:
    void serveHislip(int fd);
    void servePlain(int fd);

    std::uint16_t m_hislipPort = 0;
    std::uint16_t m_plainPort = 0;
    std::string m_blockAnswer;
    bench::LoopbackListeners m_listeners; // last: its connections use the rest
};

} // namespace hislip_bench
