#include "readiness.h"

#include <cerrno>

#include <poll.h>

namespace descriptor_io {

Readiness waitFor(int descriptor, short events, const Deadline& deadline, const CallCut* cut)
{
    pollfd waits[2] = {{descriptor, events, 0},
                       {cut != nullptr ? cut->descriptor() : -1, POLLIN, 0}};
    for (;;) {
        if (cut != nullptr && cut->raised()) {
            return Readiness::Cut;
        }
        const int ready = ::poll(waits, cut != nullptr ? 2 : 1, deadline.pollTimeoutMs());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Readiness::Failed;
        }
        if (waits[0].revents != 0) {
            return Readiness::Ready;
        }
        if (cut != nullptr && cut->raised()) {
            return Readiness::Cut;
        }
        if (deadline.expired()) {
            return Readiness::TimedOut;
        }
        // A minute's slice of a longer wait ended, or a lowered cut left its count: wait on.
    }
}

} // namespace descriptor_io
