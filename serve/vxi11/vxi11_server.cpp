// The VXI-11 server: the core and abort channels on ports of their own (any free ones, the
// same on every listen address), found through the portmapper; a thread per client connection.
#include "abort_channel.h"
#include "client_threads.h"
#include "core_channel.h"
#include "link_registry.h"
#include "listener.h"
#include "portmapper.h"
#include "protocol_server.h"
#include "serve_log.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace serve {

namespace {

using namespace vxi11srv;

// Owns the two channel listeners, the portmapper and the client threads they feed. The callbacks
// and client threads use `this` and the link registry, so the destructor runs stop() before any
// member goes.
class Vxi11Server final : public ProtocolServer {
  public:
    explicit Vxi11Server(const ServeContext& context) : m_context(context) {}
    ~Vxi11Server() override { stop(); }

    bool start(std::string& error);
    void stop() override;
    std::uint16_t port() const override { return m_portmapperPort; }

  private:
    const ServeContext& m_context;
    LinkRegistry m_registry;
    ClientThreads m_clients;
    std::unique_ptr<Listener> m_core;
    std::unique_ptr<Listener> m_abort;
    std::unique_ptr<Portmapper> m_portmapper;
    std::uint16_t m_portmapperPort = 0;
    std::once_flag m_stopped;
};

// The order follows the ports: the core channel's clients are given the abort port, and the
// portmapper needs both. A failure returns with the earlier listeners still running; they end when
// the server object is destroyed. maxMessageBytes is capped at 2147479551 for maxRecvSize, so
// 1048576 passes unchanged and 4 GiB is cut.
bool Vxi11Server::start(std::string& error)
{
    const ServeSettings& settings = m_context.settings;
    // What create_link tells: the most one device_write may carry; a read answers no more.
    const auto maxRecvSize = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(settings.maxMessageBytes, 0x7FFFFFFFu - 4096));
    m_abort = Listener::start(
        settings, 0,
        [this](AcceptedClient client) {
            m_clients.spawn(
                std::make_unique<RecordSocket>(client.descriptor, m_context.settings.clientTimeout),
                [this, peer = client.peer](RecordSocket& socket) {
                    runAbortChannel(socket, m_registry, peer);
                });
        },
        error);
    if (!m_abort) {
        return false;
    }
    const std::uint16_t abortPort = m_abort->port();
    m_core = Listener::start(
        settings, 0,
        [this, abortPort, maxRecvSize](AcceptedClient client) {
            // Captured by value below, because the client's thread uses it after this callback has
            // returned. The context and registry inside are pointers and must outlive that thread.
            const CoreChannelSetup setup{&m_context, &m_registry, abortPort, maxRecvSize,
                                         client.peer};
            m_clients.spawn(
                std::make_unique<RecordSocket>(client.descriptor, m_context.settings.clientTimeout),
                [setup](RecordSocket& socket) {
                    logLine("VXI-11 client " + setup.peer + " connected");
                    CoreChannel(setup, socket).run();
                    logLine("VXI-11 client " + setup.peer + " gone");
                });
        },
        error);
    if (!m_core) {
        return false;
    }
    // It gets m_clients for its own TCP connections, so it has to stop before stopAll() runs.
    m_portmapper = Portmapper::start(m_context, m_core->port(), abortPort, m_clients, error);
    if (!m_portmapper) {
        return false;
    }
    // Kept apart from the portmapper, so port() still answers after stop() has destroyed it.
    m_portmapperPort = m_portmapper->port();
    logLine("VXI-11: core channel on port " + std::to_string(m_core->port()) +
            ", abort channel on " + std::to_string(abortPort) + ", portmapper on " +
            std::to_string(m_portmapperPort) +
            (m_portmapper->registeredElsewhere() ? " (registered there)" : ""));
    return true;
}

void Vxi11Server::stop()
{
    // The destructor calls stop() again after an explicit one; the flag makes the second call do
    // nothing, and a concurrent caller waits until the first has finished. After a failed start()
    // some pointers are null, and resetting those has no effect.
    std::call_once(m_stopped, [this] {
        // No new clients first, then every client's connection ends (its sessions close).
        m_portmapper.reset();
        m_core.reset();
        m_abort.reset();
        m_clients.stopAll();
    });
}

} // namespace

std::unique_ptr<ProtocolServer> startVxi11Server(const ServeContext& context, std::string& error)
{
    auto server = std::make_unique<Vxi11Server>(context);
    // Returning here destroys the server, whose destructor stops whatever start() had already
    // opened.
    if (!server->start(error)) {
        return nullptr;
    }
    return server;
}

} // namespace serve
