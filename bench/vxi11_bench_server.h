// The benchmark's VXI-11 device on loopback, as quick as a device can be so the client's cost
// shows: portmapper on 111, a core channel that answers "*IDN?" and "BLOCK?" (a block of
// kBlockSize bytes), and beside it a plain TCP port that streams the same block per "BLOCK?\n"
// line, the raw floor of a bulk read.
#pragma once

#include "loopback_listeners.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxi11_bench {

inline constexpr std::size_t kBlockSize = 16u * 1024 * 1024;
inline constexpr const char* kIdentity = "BENCH,VXI11,0,1.0\n";

class BenchServer {
  public:
    BenchServer();
    std::uint16_t corePort() const { return m_corePort; }
    std::uint16_t streamPort() const { return m_streamPort; }

  private:
    void servePortmapper(int fd);
    void serveCore(int fd);
    void serveStream(int fd);

    std::uint16_t m_corePort = 0;
    std::uint16_t m_streamPort = 0;
    std::string m_block;
    bench::LoopbackListeners m_listeners; // last: its connections use the rest
};

} // namespace vxi11_bench
