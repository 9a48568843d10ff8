/*
 * Fills m_pending through readMore with whatever the tty has and lets readLine and readExactly cut
 * from its front, so bytes past the answer wait for the next call. query() takes the next line as
 * its answer, so an earlier answer must have been read before it.
 */
#include "acm_tty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

tcflag_t dataBitsFlag(int bits)
{
    switch (bits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

tcflag_t parityFlags(char parity)
{
    switch (parity) {
    case 'O':
        return PARENB | PARODD;
    case 'E':
        return PARENB;
    case 'M':
        // CMSPAR makes the parity bit constant: with PARODD it is mark, without it space.
        return PARENB | PARODD | CMSPAR;
    case 'S':
        return PARENB | CMSPAR;
    default:
        return 0;
    }
}

} // namespace

std::optional<AcmTty> AcmTty::open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    AcmTty tty(fd);
    if (!tty.setLine(TtyLine{})) {
        // tty owns the descriptor by now, so this return closes it.
        return std::nullopt;
    }
    return tty;
}

AcmTty::AcmTty(AcmTty&& other) noexcept : m_fd(other.m_fd), m_pending(std::move(other.m_pending))
{
    // Without this the moved-from object's destructor would close the descriptor in use.
    other.m_fd = -1;
}

AcmTty::~AcmTty()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool AcmTty::setLine(const TtyLine& line)
{
    termios2 settings{};
    if (ioctl(m_fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // Raw: no echo, no line editing, no translation of the bytes either way.
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    // BOTHER makes the kernel take the rate from c_ispeed and c_ospeed as a plain number, so
    // 250000 is set the same way as 9600.
    settings.c_cflag = CREAD | CLOCAL | BOTHER | dataBitsFlag(line.dataBits) |
                       parityFlags(line.parity) | (line.stopBits == 2 ? CSTOPB : 0);
    settings.c_ispeed = line.baud;
    settings.c_ospeed = line.baud;
    // A plain read waits for one byte without limit, as the unplug check needs; readMore polls
    // first to keep its deadline.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return ioctl(m_fd, TCSETS2, &settings) == 0;
}

bool AcmTty::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool AcmTty::readMore(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{m_fd, POLLIN, 0};
    // A passed deadline must not reach poll, where a negative time-out waits for ever. A hang-up
    // without data also ends here.
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
        (ready.revents & POLLIN) == 0) {
        return false;
    }
    std::array<char, 16384> buffer{};
    const ssize_t got = ::read(m_fd, buffer.data(), buffer.size());
    if (got <= 0) {
        return false;
    }
    m_pending.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

std::string AcmTty::readExactly(std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (m_pending.size() < size && readMore(deadline)) {
    }
    std::string taken = m_pending.substr(0, size);
    m_pending.erase(0, taken.size());
    return taken;
}

std::string AcmTty::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (m_pending.find('\n') == std::string::npos && readMore(deadline)) {
    }
    const std::size_t end = m_pending.find('\n');
    // On a time-out the partial line is handed over and removed, so it does not stand in front of
    // the next read.
    const std::size_t size = end == std::string::npos ? m_pending.size() : end + 1;
    std::string line = m_pending.substr(0, size);
    m_pending.erase(0, size);
    return line;
}

std::string AcmTty::query(std::string_view message, std::chrono::milliseconds timeout)
{
    if (!write(std::string(message) + "\n")) {
        return {};
    }
    std::string answer = readLine(timeout);
    // A missing line feed means the answer was cut off; the part that came is returned as it is.
    if (!answer.empty() && answer.back() == '\n') {
        answer.pop_back();
    }
    return answer;
}
