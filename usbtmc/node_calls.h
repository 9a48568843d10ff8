// The system call the kernel driver's road makes on an open device node, as a table the unit
// tests replace to fail the Nth call; everywhere else it holds the system's own ioctl.
#pragma once

namespace usbtmc {

struct NodeCalls {
    int (*ioctl)(int fd, unsigned long request, void* argument);
};

NodeCalls& nodeCalls();

} // namespace usbtmc
