/*
 * Shares each open tty among the sessions of this program, whatever path they came by. open looks
 * the device number up and opens the tty only when no usable port is there; the last owner's
 * release ends a break or transmit stop and closes it. m_mutex guards the settings, kept bytes and
 * states for short steps, while the turn, a flag of its own, spans a whole read or write.
 */
#include "serial_port.h"

#include "tty_open.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <sys/ioctl.h>
#include <termios.h>

namespace asrl {

namespace {

// Every line this program has open, by device number: one SerialPort per tty.
struct OpenLines {
    std::mutex mutex;
    // Weak, so the table keeps no line open; a port lives as long as its sessions hold it.
    std::map<dev_t, std::weak_ptr<SerialPort>> byDevice;
};

OpenLines& openLines()
{
    static OpenLines lines;
    return lines;
}

} // namespace

SerialPort::Opened SerialPort::open(const std::string& path)
{
    OpenLines& lines = openLines();
    // Held over the whole open, so two sessions cannot both open the same tty.
    const std::scoped_lock lock(lines.mutex);
    dev_t device = 0;
    if (characterDevice(path, device)) {
        const auto found = lines.byDevice.find(device);
        if (found != lines.byDevice.end()) {
            std::shared_ptr<SerialPort> port = found->second.lock();
            // A lost port is passed over and its entry replaced below, while sessions that hold it
            // keep it.
            if (port && !port->lost()) {
                return {VI_SUCCESS, std::move(port)};
            }
        }
    }
    const OpenedTty tty = openTty(path);
    if (viFailed(tty.status)) {
        return {tty.status, nullptr};
    }
    auto port = std::make_shared<SerialPort>(tty.descriptor, tty.device, tty.pseudoTerminal);
    // What the line had from another program is no session's: it starts as VISA's defaults. A
    // line that cannot take even those is there but of no use.
    if (viFailed(port->change(LineSettings{}))) {
        return {VI_ERROR_RSRC_BUSY, nullptr};
    }
    std::erase_if(lines.byDevice, [](const auto& entry) { return entry.second.expired(); });
    lines.byDevice[tty.device] = port;
    return {VI_SUCCESS, std::move(port)};
}

SerialPort::SerialPort(int descriptor, dev_t /*device*/, bool pseudoTerminal)
    : m_descriptor(descriptor), m_pseudoTerminal(pseudoTerminal)
{
}

SerialPort::~SerialPort()
{
    // Both the break and the transmit stop are undone before the close, since that needs the
    // descriptor.
    if (m_breakAsserted) {
        ::ioctl(m_descriptor, TIOCCBRK);
    }
    if (!m_transmitAllowed) {
        ::tcflow(m_descriptor, TCOON);
    }
    closeTty(m_descriptor, m_settings.baud);
}

LineSettings SerialPort::settings() const
{
    const std::scoped_lock lock(m_mutex);
    return m_settings;
}

ViStatus SerialPort::change(const LineSettings& wanted)
{
    const std::scoped_lock lock(m_mutex);
    if (const ViStatus checked = checkLineSettings(wanted, !m_pseudoTerminal); viFailed(checked)) {
        return checked;
    }
    const ViStatus status = applyLineSettings(m_descriptor, wanted);
    if (viFailed(status)) {
        // The failed attempt may have changed part of the tty, so the last good settings go back;
        // m_settings changes only on success.
        applyLineSettings(m_descriptor, m_settings);
        return status;
    }
    m_settings = wanted;
    return VI_SUCCESS;
}

void SerialPort::keep(std::string_view bytes)
{
    const std::scoped_lock lock(m_mutex);
    // Goes in front, so order holds: "AB" handed in while "CD" is kept gives "ABCD".
    m_kept.insert(0, bytes);
}

std::size_t SerialPort::takeKept(char* into, std::size_t room)
{
    const std::scoped_lock lock(m_mutex);
    const std::size_t count = std::min(room, m_kept.size());
    std::memcpy(into, m_kept.data(), count);
    // With "ABCDE" kept and room for 3, "ABC" is handed out and "DE" stays for the next call.
    m_kept.erase(0, count);
    return count;
}

std::size_t SerialPort::keptCount() const
{
    const std::scoped_lock lock(m_mutex);
    return m_kept.size();
}

void SerialPort::dropKept()
{
    const std::scoped_lock lock(m_mutex);
    m_kept.clear();
}

bool SerialPort::breakAsserted() const
{
    const std::scoped_lock lock(m_mutex);
    return m_breakAsserted;
}

ViStatus SerialPort::setBreak(bool asserted)
{
    const std::scoped_lock lock(m_mutex);
    if (asserted && m_pseudoTerminal) {
        return VI_ERROR_NSUP_ATTR_STATE; // the kernel would take it and send nothing
    }
    if (asserted != m_breakAsserted && ::ioctl(m_descriptor, asserted ? TIOCSBRK : TIOCCBRK) != 0) {
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    m_breakAsserted = asserted;
    return VI_SUCCESS;
}

bool SerialPort::transmitAllowed() const
{
    const std::scoped_lock lock(m_mutex);
    return m_transmitAllowed;
}

ViStatus SerialPort::allowTransmit(bool allowed)
{
    const std::scoped_lock lock(m_mutex);
    if (::tcflow(m_descriptor, allowed ? TCOON : TCOOFF) != 0) {
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    m_transmitAllowed = allowed;
    return VI_SUCCESS;
}

bool SerialPort::takeTurn(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_turnMutex);
    // The turn is a flag, not a held lock, so m_turnMutex stays free during the I/O. A free turn
    // is taken even when the deadline has passed.
    if (!m_turnFree.wait_until(lock, deadline, [this] { return !m_turnTaken; })) {
        return false;
    }
    m_turnTaken = true;
    return true;
}

void SerialPort::giveTurn()
{
    {
        const std::scoped_lock lock(m_turnMutex);
        m_turnTaken = false;
    }
    // Waking one waiter is enough, as just one can take the turn.
    m_turnFree.notify_one();
}

} // namespace asrl
