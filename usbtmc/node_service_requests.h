// A session's service requests through the kernel's usbtmc driver, which reads the interrupt-IN
// endpoint itself and marks each open file when a request comes (POLLPRI): a thread waits in
// poll() on the node and a stop eventfd, takes the request's status byte with
// USBTMC488_IOCTL_READ_STB (answered from the notification, no bus traffic) and tells the sink.
#pragma once

#include "transport.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace usbtmc {

class NodeServiceRequests {
  public:
    explicit NodeServiceRequests(int fd) : m_fd(fd) {}
    ~NodeServiceRequests() { watch(nullptr); }
    NodeServiceRequests(const NodeServiceRequests&) = delete;
    NodeServiceRequests& operator=(const NodeServiceRequests&) = delete;

    // From now on tell `sink` of each request; nullptr stops the thread before it returns.
    ViStatus watch(ServiceRequestSink* sink);

    // A status byte read takes its turn with the watcher's, so neither takes the other's
    // request from the driver: the byte of a request already taken, else `read`'s.
    template <typename Read> ViStatus readStatusByte(std::uint8_t& statusByte, Read read)
    {
        const std::lock_guard<std::mutex> turn(m_statusTurn);
        if (m_requestStatus) {
            statusByte = *m_requestStatus;
            m_requestStatus.reset();
            return VI_SUCCESS;
        }
        return read(statusByte);
    }

  private:
    void watchLoop(ServiceRequestSink* sink, int stop);

    int m_fd;
    std::mutex m_watchTurn; // watch calls take turns, a stop waiting for the thread
    std::thread m_watcher;
    int m_stop = -1; // eventfd that ends the watcher's poll
    std::mutex m_statusTurn;
    std::optional<std::uint8_t> m_requestStatus; // under m_statusTurn
};

} // namespace usbtmc
