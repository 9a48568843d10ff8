// Accepting TCP clients on the settings' addresses for one port: each accepted connection that
// the client filter allows is handed on; a refused one is closed at once and logged with the
// peer's address.
#pragma once

#include "serve_settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace serve {

struct AcceptedClient {
    int descriptor = -1; // close-on-exec, blocking, TCP_NODELAY on; the callee owns it
    std::string peer;    // peerText() of the client
};

class Listener {
  public:
    using Accept = std::function<void(AcceptedClient)>;

    // Bound and listening on `port` (0: any free port, the same one on every address) on every
    // listen address; none, with `error` saying which address failed and why.
    static std::unique_ptr<Listener> start(const ServeSettings& settings, std::uint16_t port,
                                           Accept accept, std::string& error);
    ~Listener(); // stops accepting and joins its thread; accepted clients are the callee's

    std::uint16_t port() const { return m_port; }

  private:
    Listener() = default;
    void run();

    std::vector<int> m_sockets;
    int m_wake = -1; // an eventfd that ends the accept loop
    std::uint16_t m_port = 0;
    const ServeSettings* m_settings = nullptr;
    Accept m_accept;
    std::thread m_thread;
};

} // namespace serve
