/*
 * Plays a serial instrument on the master side of a pseudo terminal. One thread does all the
 * reading and writing there: it cuts the bytes into newline-ended messages for the emulated
 * instrument and sends its answers back. Other threads change shared state under the mutex, and
 * send and hangUp then poke an eventfd to get the thread out of poll. The condition variable tells
 * waiters of new bytes and of a hang-up.
 */
#include "pty_instrument.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

void wake(int eventFd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
}

} // namespace

PtyInstrument::PtyInstrument(std::string identity) : m_instrument(std::move(identity))
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        throw std::runtime_error("no pseudo terminal");
    }
    m_path = ::ptsname(m_master);
    // Keeps a slave open while no client has one. Otherwise the master would report a hang-up, and
    // poll would return at once, over and over.
    m_slaveHeld = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_poke = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { serve(); });
}

PtyInstrument::~PtyInstrument()
{
    // Nobody reads this eventfd, so it stays readable and the thread sees it at its next poll,
    // whatever it is doing now. The join comes before the closes because the thread uses these
    // descriptors.
    wake(m_stop);
    m_thread.join();
    const std::scoped_lock lock(m_mutex);
    if (m_master >= 0) {
        ::close(m_master);
    }
    if (m_slaveHeld >= 0) {
        ::close(m_slaveHeld);
    }
    ::close(m_stop);
    ::close(m_poke);
}

termios PtyInstrument::line() const
{
    termios settings{};
    const std::scoped_lock lock(m_mutex);
    ::tcgetattr(m_master, &settings);
    return settings;
}

std::string PtyInstrument::received() const
{
    const std::scoped_lock lock(m_mutex);
    return m_received;
}

std::string PtyInstrument::awaitReceived(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // On timeout the bytes received so far are returned, so the caller has to check the length.
    m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
    return m_received;
}

int PtyInstrument::triggers() const
{
    const std::scoped_lock lock(m_mutex);
    return m_triggerCount;
}

void PtyInstrument::send(const std::string& bytes)
{
    {
        const std::scoped_lock lock(m_mutex);
        m_toSend += bytes;
    }
    // The thread may be in a poll that does not wait for room to write, so new output needs a
    // poke.
    wake(m_poke);
}

void PtyInstrument::hangUp()
{
    std::unique_lock lock(m_mutex);
    m_hangUpWanted = true;
    wake(m_poke);
    // Waiting releases the mutex, which the thread needs to close the line.
    m_changed.wait(lock, [&] { return m_hungUp; });
}

void PtyInstrument::mute()
{
    const std::scoped_lock lock(m_mutex);
    m_muted = true;
}

void PtyInstrument::onBytes(const char* bytes, std::size_t count)
{
    m_received.append(bytes, count);
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != '\n') {
            m_message.push_back(bytes[i]);
            continue;
        }
        // The unfinished message outlives a read: "*TR" and then "G\n" make one trigger.
        const std::string message = std::exchange(m_message, {});
        if (m_muted) {
            continue;
        }
        if (message == "*TRG") {
            ++m_triggerCount;
        } else {
            m_instrument.onMessage(message);
        }
    }
    m_changed.notify_all();
}

// Moves the instrument's answer onto the line as far as the pty takes it now, and no more than
// a share at a time, so that an endless answer read as fast as it comes still lets the next
// command in.
void PtyInstrument::sendAnswers()
{
    constexpr std::size_t kShare = 64 * 1024;
    for (std::size_t sent = 0; sent < kShare;) {
        if (m_toSend.empty()) {
            if (!m_instrument.hasOutput()) {
                return;
            }
            m_toSend = m_instrument.takeBytes(4096).bytes;
            if (m_toSend.empty()) {
                return;
            }
        }
        const ssize_t written = ::write(m_master, m_toSend.data(), m_toSend.size());
        if (written <= 0) {
            return; // full: poll says when there is room again
        }
        m_toSend.erase(0, static_cast<std::size_t>(written));
        sent += static_cast<std::size_t>(written);
    }
}

void PtyInstrument::serve()
{
    char bytes[65536];
    for (;;) {
        pollfd waits[2] = {{m_stop, POLLIN, 0}, {m_poke, POLLIN, 0}};
        pollfd line{-1, 0, 0};
        {
            const std::scoped_lock lock(m_mutex);
            if (m_master >= 0) {
                // POLLOUT is asked for only with output pending, since a line with room would
                // otherwise end each poll at once.
                const bool pending = !m_toSend.empty() || m_instrument.hasOutput();
                line = {m_master, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0};
            }
        }
        pollfd all[3] = {waits[0], waits[1], line};
        ::poll(all, line.fd >= 0 ? 3 : 2, -1);
        if ((all[0].revents & POLLIN) != 0) {
            return;
        }
        std::unique_lock lock(m_mutex);
        if ((all[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading sets the counter back to zero, however many pokes it holds; left unread, it
            // would end every later poll.
            [[maybe_unused]] const ssize_t taken = ::read(m_poke, &count, sizeof count);
        }
        if (m_hangUpWanted && !m_hungUp) {
            ::close(m_master);
            m_master = -1;
            if (m_slaveHeld >= 0) {
                ::close(m_slaveHeld);
                m_slaveHeld = -1;
            }
            // Set only after both descriptors are closed, so hangUp returns to a line that is
            // really gone.
            m_hungUp = true;
            m_changed.notify_all();
            continue;
        }
        if (m_master < 0) {
            continue;
        }
        for (;;) {
            const ssize_t got = ::read(m_master, bytes, sizeof bytes);
            if (got <= 0) {
                break; // EAGAIN, or EIO while no slave is open
            }
            onBytes(bytes, static_cast<std::size_t>(got));
        }
        sendAnswers();
    }
}

unsigned ptyOutputRate(int master); // pty_rate.cpp

unsigned PtyInstrument::outputRate() const
{
    // The lock keeps the thread from closing the master during the call.
    const std::scoped_lock lock(m_mutex);
    return ptyOutputRate(m_master);
}
