#include "line_rate.h"

#include <cerrno>

#include <asm/ioctls.h>
#include <asm/termbits.h>

// <sys/ioctl.h> would bring the C library's termios types, which clash with the kernel's.
extern "C" int ioctl(int descriptor, unsigned long request, ...) noexcept;

namespace asrl {

int setLineRate(int descriptor, std::uint32_t rate, std::uint32_t& taken)
{
    termios2 line{};
    if (ioctl(descriptor, TCGETS2, &line) != 0) {
        return errno;
    }
    // BOTHER in both directions (the input rate follows the output one when CIBAUD is clear).
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = rate;
    line.c_ospeed = rate;
    if (ioctl(descriptor, TCSETS2, &line) != 0) {
        return errno;
    }
    termios2 after{};
    if (ioctl(descriptor, TCGETS2, &after) != 0) {
        return errno;
    }
    taken = after.c_ospeed;
    return 0;
}

std::uint32_t lineRate(int descriptor)
{
    termios2 line{};
    return ioctl(descriptor, TCGETS2, &line) == 0 ? line.c_ospeed : 0;
}

} // namespace asrl
