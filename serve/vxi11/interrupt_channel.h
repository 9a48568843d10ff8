// The connection the server opens to a client's interrupt service (create_intr_chan), over
// which each service request goes out as device_intr_srq, one-way: nothing is awaited back.
// Requests are sent by a thread of the channel's own, so the library's event thread that
// reports them never waits for a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>

#include "record_socket.h"

namespace serve::vxi11srv {

class InterruptChannel {
  public:
    // Connected to `peer` (the client's address, with the port it named), or none with
    // `error` saying why.
    static std::unique_ptr<InterruptChannel> connect(const sockaddr_storage& peer,
                                                     std::uint32_t program, std::uint32_t version,
                                                     std::chrono::milliseconds timeout,
                                                     std::string& error);
    ~InterruptChannel(); // stops sending (what is queued is dropped) and closes
    InterruptChannel(const InterruptChannel&) = delete;
    InterruptChannel& operator=(const InterruptChannel&) = delete;

    // Queues one device_intr_srq carrying `handle`; never waits.
    void send(std::string handle);

  private:
    InterruptChannel(int fd, std::uint32_t program, std::uint32_t version,
                     std::chrono::milliseconds timeout);
    void run();

    RecordSocket m_socket; // closed once the thread has ended
    std::uint32_t m_program;
    std::uint32_t m_version;
    std::uint32_t m_xid = 1;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace serve::vxi11srv
