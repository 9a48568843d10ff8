/*
 * Wraps the variadic ioctl, and poll beside it, in functions of fixed signature that a pointer can
 * hold, and hands out one shared table of them by reference.
 */
#include "node_calls.h"

#include <sys/ioctl.h>

namespace usbtmc {

namespace {

int systemIoctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

int systemPoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    return ::poll(fds, count, timeoutMs);
}

} // namespace

NodeCalls& nodeCalls()
{
    static NodeCalls calls{systemIoctl, systemPoll};
    return calls;
}

} // namespace usbtmc
