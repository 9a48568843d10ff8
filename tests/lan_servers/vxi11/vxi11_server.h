// The emulated VXI-11 instrument: a portmapper (TCP and UDP), the core channel, the abort
// channel, and the interrupt channel's client, each connection on a thread of its own.
//
//   auto server = Vxi11Server::start({.address = "127.0.0.1"});  // portmapper on 111
//   server->armFault("stale-xid");        // the server's next call; see server_faults.h
//
// A client arms a fault for its link's next call by writing "SERVERFAULT <name>".
#pragma once

#include "device_bank.h"
#include "rpc_message.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Vxi11Server {
  public:
    struct Options {
        std::string address = "127.0.0.1";  // where every channel listens ("0.0.0.0": all)
        std::uint16_t portmapperPort = 111; // 0: any free port
        std::uint16_t corePort = 0;
        std::uint16_t abortPort = 0;
        std::uint32_t maxRecvSize = 1U << 20; // told in create_link's answer
    };

    // Null, with the reason in `error`, when a socket cannot be had.
    static std::unique_ptr<Vxi11Server> start(const Options& options, std::string* error = nullptr);
    ~Vxi11Server();
    Vxi11Server(const Vxi11Server&) = delete;
    Vxi11Server& operator=(const Vxi11Server&) = delete;

    std::uint16_t portmapperPort() const { return m_portmapperPort; }
    std::uint16_t corePort() const { return m_corePort; }
    std::uint16_t abortPort() const { return m_abortPort; }

    bool armFault(std::string_view name) { return m_bank.armFault(name); }
    void setMaxRecvSize(std::uint32_t size) { m_bank.setMaxRecvSize(size); }

  private:
    enum class Channel { Portmapper, Core, Abort };
    explicit Vxi11Server(const Options& options);

    void acceptLoop(int listener, Channel channel);
    void serveUdpPortmapper();
    void serveConnection(int socket, Channel channel);
    void spawn(std::function<void()> job);

    DeviceBank m_bank;
    std::uint32_t m_address = 0; // network order
    int m_stopEvent = -1;        // readable once the server stops
    int m_portmapperTcp = -1;
    int m_portmapperUdp = -1;
    int m_coreListener = -1;
    int m_abortListener = -1;
    std::uint16_t m_portmapperPort = 0;
    std::uint16_t m_corePort = 0;
    std::uint16_t m_abortPort = 0;
    std::atomic<DeviceBank::ConnectionId> m_nextConnection{1};
    std::mutex m_threadsMutex;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> m_workers;
    std::list<int> m_openSockets; // shut down on stop, so their threads end
};
