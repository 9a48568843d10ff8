// Opening a serial line's node: only a character device that is a tty, never as the
// controlling terminal, closed on exec, non-blocking (every wait is a poll by the call's
// deadline) and exclusive to this program while open.
#pragma once

#include "visa_types.h"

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

// Gives back the exclusive hold and closes.
void closeTty(int descriptor);

} // namespace asrl
