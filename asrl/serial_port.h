// One open serial line, shared by every session of this program that opens it (by any of its
// names): the tty is held exclusively (TIOCEXCL), so a second open() of our own would fail; the
// line's settings are the line's, whichever session set them.
#pragma once

#include "line_settings.h"
#include "visa_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace asrl {

class SerialPort {
  public:
    struct Opened {
        ViStatus status = VI_SUCCESS;
        std::shared_ptr<SerialPort> port;
    };
    // The line at `path`, opened and set to VISA's defaults (9600 8N1, no flow control) if no
    // session has it open yet.
    static Opened open(const std::string& path);

    SerialPort(int descriptor, dev_t device, bool pseudoTerminal);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int descriptor() const { return m_descriptor; }
    // A pty has no modem lines and no break: what needs them is refused.
    bool pseudoTerminal() const { return m_pseudoTerminal; }

    LineSettings settings() const;
    // The line with `wanted` on it, or, refused, with its former settings back.
    ViStatus change(const LineSettings& wanted);

    // Bytes read past the end of a read: the next read's first.
    void keep(std::string_view bytes);
    // Moves up to `room` kept bytes into `into`; how many.
    std::size_t takeKept(char* into, std::size_t room);
    std::size_t keptCount() const;
    void dropKept();

    // BREAK_STATE and ALLOW_TRANSMIT as last set (the tty cannot be asked).
    bool breakAsserted() const;
    ViStatus setBreak(bool asserted);
    bool transmitAllowed() const;
    ViStatus allowTransmit(bool allowed);

    // The line hung up (an adapter unplugged): a later open of the same node gets a line of
    // its own, since a replugged adapter may come back under the same device number.
    void markLost() { m_lost = true; }
    bool lost() const { return m_lost; }

    // Sessions that reach the line by different names take turns here (those of one name
    // already take turns in the core): a call takes it for its length, or gives up waiting at
    // its deadline (false).
    bool takeTurn(std::chrono::steady_clock::time_point deadline);
    void giveTurn();

  private:
    const int m_descriptor;
    const bool m_pseudoTerminal;
    mutable std::mutex m_mutex;
    LineSettings m_settings;
    std::string m_kept;
    bool m_breakAsserted = false;
    bool m_transmitAllowed = true;
    std::mutex m_turnMutex;
    std::condition_variable m_turnFree;
    bool m_turnTaken = false;
    std::atomic<bool> m_lost = false;
};

} // namespace asrl
