/*
 * Keeps an eventfd readable while either of two flags is set, so a poll in another thread wakes;
 * one mutex covers each flag change together with its write or drain.
 */
#include "call_cut.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace descriptor_io {

namespace {

void signal(int eventFd)
{
    const std::uint64_t one = 1;
    // The counter only ever needs to be non-zero; a full counter is as good.
    [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
}

void drain(int eventFd)
{
    std::uint64_t count = 0;
    // One read resets the whole count, however many raises added to it; at zero it returns at
    // once, the descriptor being non-blocking.
    [[maybe_unused]] const ssize_t taken = ::read(eventFd, &count, sizeof count);
}

} // namespace

CallCut::CallCut() : m_eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_eventFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

CallCut::~CallCut()
{
    ::close(m_eventFd);
}

void CallCut::raiseForGood()
{
    const std::scoped_lock lock(m_mutex);
    m_closing = true;
    signal(m_eventFd);
}

void CallCut::raise()
{
    const std::scoped_lock lock(m_mutex);
    m_cut = true;
    signal(m_eventFd);
}

void CallCut::lower()
{
    const std::scoped_lock lock(m_mutex);
    m_cut = false;
    // Draining after raiseForGood() could let a wait that had just checked raised() sleep through
    // the close.
    if (!m_closing) {
        drain(m_eventFd);
    }
}

bool CallCut::raised() const
{
    const std::scoped_lock lock(m_mutex);
    return m_closing || m_cut;
}

} // namespace descriptor_io
