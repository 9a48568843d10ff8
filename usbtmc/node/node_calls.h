// The system calls the kernel driver's road makes on an open device node, as a table the unit
// tests replace to fail the Nth call; everywhere else it holds the system's own ioctl and poll.
#pragma once

#include <poll.h>

namespace usbtmc {

struct NodeCalls {
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
};

NodeCalls& nodeCalls();

} // namespace usbtmc
