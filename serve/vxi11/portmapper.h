// Where clients ask for the core and abort channels' ports (GETPORT over UDP, the broadcast of
// a LAN search included, and over TCP). The server answers on the portmapper's port itself, or,
// where another portmapper already holds that port, registers its two programs there (SET) and
// takes them back when it stops (UNSET). Serving, it takes registrations only from this machine
// (loopback), so a second server can register with it.
#pragma once

#include "client_threads.h"
#include "core_messages.h"
#include "protocol_server.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace serve {
class Listener;
}

namespace serve::vxi11srv {

class Portmapper {
  public:
    static std::unique_ptr<Portmapper> start(const ServeContext& context, std::uint16_t corePort,
                                             std::uint16_t abortPort, ClientThreads& clients,
                                             std::string& error);
    ~Portmapper(); // stops answering (TCP clients are the ClientThreads'), or unregisters
    Portmapper(const Portmapper&) = delete;
    Portmapper& operator=(const Portmapper&) = delete;

    bool registeredElsewhere() const { return m_registered; }
    // Where it answers over TCP, or the port of the portmapper it registered with.
    std::uint16_t port() const;

    // The reply record (mark bytes first) to one call, or false for a record that is no call.
    // `local`: the caller is on this machine.
    bool answer(const std::string& record, bool local, std::string& reply);

  private:
    Portmapper(const ServeContext& context, std::uint16_t corePort, std::uint16_t abortPort);
    bool bindUdp(std::string& error, bool& portTaken);
    bool registerElsewhere(std::string& error);
    void unregisterElsewhere();
    void runUdp();
    std::uint32_t portOf(const ::vxi11::PortMapping& mapping);

    const ServeContext& m_context;
    std::uint16_t m_corePort;
    std::uint16_t m_abortPort;
    std::vector<int> m_udpSockets;
    int m_wake = -1;
    std::thread m_udpThread;
    std::unique_ptr<Listener> m_tcp;
    bool m_registered = false;
    std::mutex m_mutex; // the mappings others registered
    std::vector<::vxi11::PortMapping> m_others;
};

} // namespace serve::vxi11srv
