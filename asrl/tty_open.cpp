#include "tty_open.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace asrl {

namespace {

// The kernel's pty slave majors: Unix98 ptys (136 to 143) and the legacy ones (3).
bool pseudoTerminalDevice(dev_t device)
{
    const unsigned deviceMajor = major(device);
    return (deviceMajor >= 136 && deviceMajor <= 143) || deviceMajor == 3;
}

ViStatus openFailure(int error)
{
    switch (error) {
    case EBUSY:  // TIOCEXCL of another program
    case EACCES: // the node is there, this user may not use it
    case EPERM:
        return VI_ERROR_RSRC_BUSY;
    default:
        return VI_ERROR_RSRC_NFOUND;
    }
}

} // namespace

bool characterDevice(const std::string& path, dev_t& device)
{
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) {
        return false;
    }
    device = node.st_rdev;
    return true;
}

OpenedTty openTty(const std::string& path)
{
    OpenedTty opened;
    dev_t device = 0;
    // A regular file, a folder or a FIFO is never opened at all.
    if (!characterDevice(path, device)) {
        opened.status = VI_ERROR_RSRC_NFOUND;
        return opened;
    }
    const int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        opened.status = openFailure(errno);
        return opened;
    }
    struct stat node {};
    // The node may have been replaced between the look and the open; and a character device
    // that is no tty (/dev/null) is no serial line.
    if (::fstat(descriptor, &node) != 0 || !S_ISCHR(node.st_mode) || node.st_rdev != device ||
        ::isatty(descriptor) == 0) {
        ::close(descriptor);
        opened.status = VI_ERROR_RSRC_NFOUND;
        return opened;
    }
    if (::ioctl(descriptor, TIOCEXCL) != 0) {
        ::close(descriptor);
        opened.status = VI_ERROR_RSRC_NFOUND;
        return opened;
    }
    opened.descriptor = descriptor;
    opened.device = device;
    opened.pseudoTerminal = pseudoTerminalDevice(device);
    return opened;
}

void closeTty(int descriptor, std::uint32_t baud)
{
    using namespace std::chrono;
    int queued = 0;
    if (::ioctl(descriptor, TIOCOUTQ, &queued) == 0 && queued > 0) {
        // Ten bits a byte, and a quarter of a second for the driver and the adapter.
        const auto needed = milliseconds(250 + static_cast<long long>(queued) * 10'000 /
                                                   std::max<std::uint32_t>(baud, 1));
        const auto until = steady_clock::now() + std::min(needed, milliseconds{5000});
        while (::ioctl(descriptor, TIOCOUTQ, &queued) == 0 && queued > 0 &&
               steady_clock::now() < until) {
            ::poll(nullptr, 0, 5);
        }
    }
    ::tcflush(descriptor, TCOFLUSH);
    ::ioctl(descriptor, TIOCNXCL);
    ::close(descriptor);
}

} // namespace asrl
