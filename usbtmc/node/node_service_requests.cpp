#include "node_service_requests.h"

#include "deadline.h"
#include "node_calls.h"

#include <linux/usb/tmc.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace usbtmc {

namespace {

// The driver also reports a failed asynchronous transfer on the node as POLLERR, which poll()
// cannot leave out, and a READ_STB may fail: the watcher then looks again this much later
// instead of spinning.
constexpr int kErrorPauseMs = 50;

bool requestPending(int fd)
{
    pollfd node{fd, POLLPRI, 0};
    return ::poll(&node, 1, 0) == 1 && (node.revents & POLLPRI) != 0;
}

} // namespace

ViStatus NodeServiceRequests::watch(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> turn(m_watchTurn);
    if (m_watcher.joinable()) {
        withdrawWait();
        ::eventfd_write(m_stop, 1); // one write never overflows the counter
        m_watcher.join();
        ::close(m_stop);
        m_stop = -1;
        endAwaits();
    }
    if (sink == nullptr) {
        return VI_SUCCESS;
    }
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_stepAside = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stop < 0 || m_wake < 0 || m_stepAside < 0) {
        for (int* fd : {&m_stop, &m_wake, &m_stepAside}) {
            if (*fd >= 0) {
                ::close(*fd);
            }
            *fd = -1;
        }
        return VI_ERROR_SYSTEM_ERROR;
    }
    {
        const std::lock_guard<std::mutex> held(m_awaitTurn);
        m_sink = sink;
    }
    m_watcher = std::thread([this, sink, stop = m_stop] { watchLoop(sink, stop); });
    sink->waitHere(this);
    return VI_SUCCESS;
}

void NodeServiceRequests::withdrawWait()
{
    // The sink gives the wait back under its own lock, which its wake() calls run under: no
    // await starts after this, and only the watcher still wakes one.
    ServiceRequestSink* sink = nullptr;
    {
        const std::lock_guard<std::mutex> held(m_awaitTurn);
        sink = std::exchange(m_sink, nullptr);
    }
    if (sink != nullptr) {
        sink->waitHere(nullptr);
    }
}

void NodeServiceRequests::endAwaits()
{
    // After the watcher has stopped: nothing else uses m_wake once the awaits have left.
    std::unique_lock<std::mutex> held(m_awaitTurn);
    if (m_awaiting > 0) {
        ::eventfd_write(m_wake, 1);
    }
    m_awaitLeft.wait(held, [this] { return m_awaiting == 0; });
    ::close(m_wake);
    m_wake = -1;
    ::close(m_stepAside);
    m_stepAside = -1;
}

void NodeServiceRequests::wake()
{
    ::eventfd_write(m_wake, 1);
}

void NodeServiceRequests::await(std::chrono::milliseconds timeout)
{
    ServiceRequestSink* sink = nullptr;
    int wakeFd = -1;
    {
        const std::lock_guard<std::mutex> held(m_awaitTurn);
        if (m_sink == nullptr) {
            return;
        }
        sink = m_sink;
        wakeFd = m_wake;
        ++m_awaiting;
    }
    ::eventfd_write(m_stepAside, 1); // the watcher leaves the node to this thread meanwhile
    // A wait longer than one poll returns to the caller, which waits again.
    const auto end = Deadline(timeout).end();
    std::array<pollfd, 2> fds{pollfd{m_fd, POLLPRI, 0}, pollfd{wakeFd, POLLIN, 0}};
    for (bool waitOn = true; waitOn;) {
        waitOn = false;
        const unsigned taken = m_statusReads;
        int ready = ::poll(fds.data(), fds.size(), Deadline::pollTimeoutMs(end));
        bool pause = ready > 0 && fds[1].revents == 0 && (fds[0].revents & POLLPRI) == 0;
        if (ready > 0 && (fds[0].revents & POLLPRI) != 0) {
            const std::lock_guard<std::mutex> turn(m_statusTurn);
            if (m_told) {
                // A request told of before is still marked, the watcher being aside: its byte
                // is taken here, and the wait goes on.
                waitOn = takeStatusByte();
                pause = !waitOn;
            } else if (m_statusReads == taken || requestPending(m_fd)) {
                // The mark the poll saw stays until a status byte read takes it; only when one
                // ran meanwhile does the driver have to be asked again.
                m_told = true;
                sink->serviceRequested();
            }
        }
        if (pause) {
            // A failed transfer's POLLERR, or a READ_STB that failed: either would end every
            // poll at once, so this waits for a word only, as long as the watcher pauses.
            fds[1].revents = 0;
            ready = ::poll(&fds[1], 1, std::min(Deadline::pollTimeoutMs(end), kErrorPauseMs));
        }
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            eventfd_t count = 0;
            ::eventfd_read(wakeFd, &count);
        }
    }
    const std::lock_guard<std::mutex> held(m_awaitTurn);
    --m_awaiting;
    ::eventfd_write(m_stepAside, 1); // the node is the watcher's again
    m_awaitLeft.notify_all();        // under the lock: a stop waiting for it may free this at once
}

bool NodeServiceRequests::takeStatusByte()
{
    // Under m_statusTurn, with a request marked.
    std::uint8_t statusByte = 0;
    ++m_statusReads;
    if (nodeCalls().ioctl(m_fd, USBTMC488_IOCTL_READ_STB, &statusByte) != 0) {
        return false;
    }
    m_requestStatus = statusByte;
    m_told = false;
    return true;
}

void NodeServiceRequests::watchLoop(ServiceRequestSink* sink, int stop)
{
    for (;;) {
        // While a thread awaits a request on the node, the watcher does not poll it: both
        // would wake, and the await would then often wait for the watcher's turn.
        const int node = m_awaiting > 0 ? -1 : m_fd;
        std::array<pollfd, 3> fds{pollfd{node, POLLPRI, 0}, pollfd{stop, POLLIN, 0},
                                  pollfd{m_stepAside, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLNVAL)) != 0) {
            return; // stopped, or the device is gone
        }
        if (fds[2].revents != 0) {
            eventfd_t count = 0;
            ::eventfd_read(m_stepAside, &count);
            continue;
        }
        if ((fds[0].revents & POLLPRI) != 0) {
            const std::lock_guard<std::mutex> turn(m_statusTurn);
            // A status byte read may have taken the request from the driver meanwhile; it then
            // has its byte, and READ_STB here would ask the device instead.
            if (!requestPending(m_fd)) {
                continue;
            }
            // The session hears of it first, unless an await told it; a status byte read
            // waits for the turn, so it finds the byte taken here.
            if (!m_told) {
                m_told = true;
                sink->serviceRequested();
                if (m_awaiting > 0) {
                    wake(); // one that had not yet reached its poll
                }
            }
            if (takeStatusByte()) {
                continue;
            }
        }
        pollfd pause{stop, POLLIN, 0};
        if (::poll(&pause, 1, kErrorPauseMs) > 0) {
            return;
        }
    }
}

} // namespace usbtmc
