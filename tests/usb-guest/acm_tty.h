// The host side of the emulated USB-serial adapter through plain termios: the kernel's cdc_acm
// driver is the peer, so what these calls set is what a real tty driver sends on the bus.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// A line setting as termios names it; parity 'N', 'O', 'E', 'M' or 'S', stop bits 1 or 2.
struct TtyLine {
    unsigned baud = 9600;
    int dataBits = 8;
    char parity = 'N';
    int stopBits = 1;
};

class AcmTty {
  public:
    // Opened raw, not as the controlling terminal, with the modem lines' hang-up off.
    static std::optional<AcmTty> open(const std::string& path);
    AcmTty(AcmTty&& other) noexcept;
    AcmTty& operator=(AcmTty&&) = delete;
    ~AcmTty();

    int fd() const { return m_fd; }
    // Any rate by termios2, standard or not.
    bool setLine(const TtyLine& line);
    bool write(std::string_view bytes);
    // Bytes up to and with the next line feed, or what came by the time-out.
    std::string readLine(std::chrono::milliseconds timeout);
    // Exactly `size` bytes, or what came by the time-out.
    std::string readExactly(std::size_t size, std::chrono::milliseconds timeout);
    // One message and its answer without the line feed; empty when none came.
    std::string query(std::string_view message,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds{3000});

  private:
    using Clock = std::chrono::steady_clock;

    explicit AcmTty(int fd) : m_fd(fd) {}
    // Appends what the tty has, waiting for it until the deadline; false when nothing came.
    bool readMore(Clock::time_point deadline);
    int m_fd;
    std::string m_pending; // read past the line returned
};
