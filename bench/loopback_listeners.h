// What both benchmark devices do with their ports: listen on loopback, answer each connection
// on a thread of its own with a blocking loop, and stop every one of them at the end. A stop
// pipe wakes the accepting threads; each connection's blocking receive is ended by shutting
// its socket down.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

class LoopbackListeners {
  public:
    LoopbackListeners();
    // Stops accepting, ends every connection and waits for their threads. An owner whose
    // connections use its other members declares this one last, so it goes first.
    ~LoopbackListeners();
    LoopbackListeners(const LoopbackListeners&) = delete;
    LoopbackListeners& operator=(const LoopbackListeners&) = delete;

    // Listens on 127.0.0.1 at `port` (0: any free one); once started, answers each connection,
    // with TCP_NODELAY, by `serve(fd)` on a thread of its own. Returns the port bound.
    std::uint16_t listen(std::uint16_t port, std::function<void(int)> serve);
    // Accepts on every port listened on; called once, after the last listen, so that what the
    // connections read (each port bound) is all set before their threads begin.
    void start();

  private:
    void accept(int listener, const std::function<void(int)>& serve);

    int m_stop[2] = {-1, -1};
    std::vector<int> m_listeners;
    std::vector<std::function<void(int)>> m_serves;
    std::vector<std::thread> m_threads;
};

} // namespace bench
