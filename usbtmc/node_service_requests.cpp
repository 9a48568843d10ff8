#include "node_service_requests.h"

#include "node_calls.h"

#include <linux/usb/tmc.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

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
        ::eventfd_write(m_stop, 1); // one write never overflows the counter
        m_watcher.join();
        ::close(m_stop);
        m_stop = -1;
    }
    if (sink == nullptr) {
        return VI_SUCCESS;
    }
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    if (m_stop < 0) {
        return VI_ERROR_SYSTEM_ERROR;
    }
    m_watcher = std::thread([this, sink, stop = m_stop] { watchLoop(sink, stop); });
    return VI_SUCCESS;
}

void NodeServiceRequests::watchLoop(ServiceRequestSink* sink, int stop)
{
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{m_fd, POLLPRI, 0}, pollfd{stop, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLNVAL)) != 0) {
            return; // stopped, or the device is gone
        }
        if ((fds[0].revents & POLLPRI) != 0) {
            const std::lock_guard<std::mutex> turn(m_statusTurn);
            // A status byte read may have taken the request from the driver meanwhile; it then
            // has its byte, and READ_STB here would ask the device instead.
            if (!requestPending(m_fd)) {
                continue;
            }
            // The session hears of it first; a status byte read waits for the turn, so it
            // finds the byte taken here.
            sink->serviceRequested();
            std::uint8_t statusByte = 0;
            if (nodeCalls().ioctl(m_fd, USBTMC488_IOCTL_READ_STB, &statusByte) == 0) {
                m_requestStatus = statusByte;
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
