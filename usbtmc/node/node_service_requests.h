// A session's service requests through the kernel's usbtmc driver, which reads the interrupt-IN
// endpoint itself and marks each open file when a request comes (POLLPRI): a thread waits in
// poll() on the node and a stop eventfd, takes the request's status byte with
// USBTMC488_IOCTL_READ_STB (answered from the notification, no bus traffic) and tells the sink.
// A thread waiting for the session's next request polls the node too (ServiceRequestWait), so
// the driver wakes it directly; it tells the sink and leaves the status byte to the watcher.
#pragma once

#include "transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace usbtmc {

class NodeServiceRequests final : public ServiceRequestWait {
  public:
    explicit NodeServiceRequests(int fd) : m_fd(fd) {}
    ~NodeServiceRequests() { watch(nullptr); }
    NodeServiceRequests(const NodeServiceRequests&) = delete;
    NodeServiceRequests& operator=(const NodeServiceRequests&) = delete;

    // From now on tell `sink` of each request; nullptr stops the thread, and ends every await,
    // before it returns.
    ViStatus watch(ServiceRequestSink* sink);

    void await(std::chrono::milliseconds timeout) override;
    void wake() override;

    // A status byte read takes its turn with the watcher's, so neither takes the other's
    // request from the driver: the byte of a request already taken, else `read`'s (the driver
    // answers it from a request still marked).
    template <typename Read> ViStatus readStatusByte(std::uint8_t& statusByte, Read read)
    {
        const std::lock_guard<std::mutex> turn(m_statusTurn);
        if (m_requestStatus) {
            statusByte = *m_requestStatus;
            m_requestStatus.reset();
            return VI_SUCCESS;
        }
        ++m_statusReads;
        const ViStatus status = read(statusByte);
        if (!viFailed(status)) {
            m_told = false; // the request an await told of, if the driver still marked one
        }
        return status;
    }

  private:
    void watchLoop(ServiceRequestSink* sink, int stop);
    bool takeStatusByte();
    void withdrawWait();
    void endAwaits();

    int m_fd;
    std::mutex m_watchTurn; // watch calls take turns, a stop waiting for the thread
    std::thread m_watcher;
    int m_stop = -1; // eventfd that ends the watcher's poll

    std::mutex m_awaitTurn;
    std::condition_variable m_awaitLeft;
    ServiceRequestSink* m_sink = nullptr; // under m_awaitTurn: whom an await tells
    int m_wake = -1;                      // eventfd that ends an await's poll
    int m_stepAside = -1;           // eventfd: an await began or ended, which the watcher follows
    std::atomic<int> m_awaiting{0}; // under m_awaitTurn to change

    std::mutex m_statusTurn;
    std::optional<std::uint8_t> m_requestStatus; // under m_statusTurn
    // The request the driver still marks has been told of by an await; under m_statusTurn.
    bool m_told = false;
    // READ_STB calls made, each of which may take the driver's mark; changed under
    // m_statusTurn, read by an await before its poll.
    std::atomic<unsigned> m_statusReads{0};
};

} // namespace usbtmc
