// The emulated instrument behind a TCP port, as a raw-socket (SOCKET) instrument: messages in,
// each ended by a line feed; its answers out as plain bytes. Fault switches make it one of the
// hostile servers a client must survive. Serves every connection on a thread of its own, on
// loopback or any address of the private namespace it runs in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class RawFault {
    None,
    DropMidAnswer,  // sends the first half of an answer, then closes the connection
    ResetMidAnswer, // the same, then resets it (RST)
    NeverAnswer,    // takes every message, answers none
    Silent,         // accepts, then neither reads nor writes
    Garbage,        // answers every message with binary bytes and no line feed
    Oversize,       // answers every message with 4 MiB and a line feed only at the end
};

// "none", "drop", "reset", "never-answer", "silent", "garbage", "oversize"; false otherwise.
bool parseRawFault(const std::string& name, RawFault& fault);

class RawSocketServer {
  public:
    struct Options {
        std::string bindAddress = "127.0.0.1";
        std::uint16_t port = 0; // 0: one the kernel picks
        std::string identity = "BenchTalk,Emulated raw socket,0,1.0";
        RawFault fault = RawFault::None;
    };
    explicit RawSocketServer(Options options);
    ~RawSocketServer(); // closes every connection and joins its thread
    RawSocketServer(const RawSocketServer&) = delete;
    RawSocketServer& operator=(const RawSocketServer&) = delete;

    // False when the address could not be bound (see errno).
    bool listening() const { return m_listener >= 0; }
    std::uint16_t port() const { return m_port; }

    void setFault(RawFault fault) { m_fault = fault; }
    // Connections accepted so far, and those still open.
    int accepted() const { return m_accepted; }
    int open() const { return m_open; }

  private:
    void acceptLoop();
    void serve(int connection);

    Options m_options;
    int m_listener = -1;
    int m_stop = -1; // eventfd: readable once the server is stopping
    std::uint16_t m_port = 0;
    std::atomic<RawFault> m_fault;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_open{0};
    // Each connection's thread, and whether it has ended: ended ones are joined at the next
    // accept, so a server that takes thousands of connections holds only the live ones.
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void joinEnded();
    std::mutex m_mutex;
    std::vector<Connection> m_connections;
    std::thread m_acceptor;
};
