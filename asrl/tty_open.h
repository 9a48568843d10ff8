// Opening a serial line's node: only a character device that is a tty, never as the
// controlling terminal, closed on exec, non-blocking (every wait is a poll by the call's
// deadline) and exclusive to this program while open.
#pragma once

#include "visa_types.h"

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace asrl {

struct OpenedTty {
    // VI_ERROR_RSRC_NFOUND for a path that is no tty (missing, a file, /dev/null), since a
    // well-formed name that leads to no serial line names no resource; VI_ERROR_RSRC_BUSY for
    // one that another program holds exclusively or that we may not open.
    ViStatus status = VI_SUCCESS;
    int descriptor = -1;
    dev_t device = 0;
    bool pseudoTerminal = false; // a pty: no modem lines, no break
};

// The device number of the node at `path` if it is a character device.
bool characterDevice(const std::string& path, dev_t& device);

OpenedTty openTty(const std::string& path);

// Lets what is still queued go out, for as long as it takes at `baud` and a little more (at
// most a few seconds: a line held back by flow control does not hold the close), drops the
// rest, gives back the exclusive hold and closes. The kernel's own close would wait up to 30 s
// for the queue.
void closeTty(int descriptor, std::uint32_t baud);

} // namespace asrl
