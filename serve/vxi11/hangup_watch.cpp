/*
 * Sleeps in poll() on two descriptors, the client's socket and an eventfd, and runs the callback
 * when the socket reports a hang-up. The destructor writes to the eventfd to end that sleep, then
 * joins, so the callback is not running once it returns.
 */
#include "hangup_watch.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace serve::vxi11srv {

HangupWatch::HangupWatch(int socket, std::function<void()> onHangup)
    : m_stop(::eventfd(0, EFD_CLOEXEC))
{
    if (m_stop >= 0) {
        m_thread = std::thread(
            [this, socket, onHangup = std::move(onHangup)] { watch(socket, onHangup); });
    }
}

HangupWatch::~HangupWatch()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    // Closed after the join, because the thread polls this descriptor until it ends.
    if (m_stop >= 0) {
        ::close(m_stop);
    }
}

void HangupWatch::watch(int socket, const std::function<void()>& onHangup) const
{
    // POLLIN is not asked for on the socket: the client's next call wakes nothing here.
    pollfd entries[2] = {{socket, POLLRDHUP, 0}, {m_stop, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The stop is tested before the socket, so when both are ready the callback is not run.
        if (ready < 0 || entries[1].revents != 0) {
            return;
        }
        if ((entries[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            onHangup();
            return;
        }
    }
}

} // namespace serve::vxi11srv
