/*
 * Hands out one shared, modifiable table, so a replaced ioctl entry reaches every later caller.
 */
#include "node_calls.h"

#include <sys/ioctl.h>

namespace usbtmc {

namespace {

int systemIoctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

} // namespace

NodeCalls& nodeCalls()
{
    static NodeCalls calls{systemIoctl};
    return calls;
}

} // namespace usbtmc
