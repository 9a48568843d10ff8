/*
 * Moves bytes between memory and a serial descriptor that is expected to be non-blocking. Reads
 * and writes try the system call first and wait only on EAGAIN, through afterLineError, which
 * either lets the loop try again or gives the status that ends the call. Draining and the break
 * have no event to poll for, so they sleep in pause, which the cut can end. Reads and writes
 * return their byte count with a failure too, so the caller knows how far a partial transfer got.
 */
#include "line_io.h"

#include "readiness.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace asrl {

namespace {

using descriptor_io::Readiness;

ViStatus waitFailure(Readiness readiness)
{
    switch (readiness) {
    case Readiness::TimedOut:
        return VI_ERROR_TMO;
    case Readiness::Cut:
        return VI_ERROR_ABORT;
    default:
        return VI_ERROR_IO;
    }
}

// What a failed read() or write() on a tty means.
ViStatus lineFailure(int error)
{
    switch (error) {
    case EIO:    // the pty's other side closed, or the tty was hung up
    case ENXIO:  // the device is gone
    case ENODEV: // a USB adapter unplugged
    case EPIPE:
        return VI_ERROR_CONN_LOST;
    default:
        return VI_ERROR_IO;
    }
}

// After a read() or write() on the line failed with `error`: none to try again (interrupted, or
// the line is ready now), else the call's failure; a line found lost is marked so.
std::optional<ViStatus> afterLineError(SerialPort& port, int error, short events,
                                       const descriptor_io::Deadline& deadline,
                                       const descriptor_io::CallCut& cut)
{
    if (error == EINTR) {
        return std::nullopt;
    }
    if (error != EAGAIN) {
        const ViStatus status = lineFailure(error);
        if (status == VI_ERROR_CONN_LOST) {
            port.markLost();
        }
        return status;
    }
    const Readiness ready = descriptor_io::waitFor(port.descriptor(), events, deadline, &cut);
    if (ready != Readiness::Ready) {
        return waitFailure(ready);
    }
    return std::nullopt;
}

// Closes the gaps in place and returns the new count: the four bytes A, NUL, B, NUL become A, B
// and 2.
std::size_t dropNulls(char* bytes, std::size_t count)
{
    return static_cast<std::size_t>(std::remove(bytes, bytes + count, '\0') - bytes);
}

// Waits on the cut alone, for `wait` or until the deadline: false when cut.
bool pause(std::chrono::milliseconds wait, const descriptor_io::Deadline& deadline,
           const descriptor_io::CallCut& cut)
{
    const descriptor_io::Deadline until = deadline.within(wait);
    pollfd waits{cut.descriptor(), POLLIN, 0};
    // poll can return early, on a signal for instance, so both conditions are looked at again each
    // round. The cut comes first: when both hold, the result is false.
    while (!cut.raised()) {
        if (until.expired()) {
            return true;
        }
        ::poll(&waits, 1, until.pollTimeoutMs());
    }
    return false;
}

} // namespace

InstrumentConnection::ReadCount readFromLine(SerialPort& port, const ReadRules& rules,
                                             std::span<char> into,
                                             const descriptor_io::Deadline& deadline,
                                             const descriptor_io::CallCut& cut)
{
    std::size_t filled = 0;
    while (filled < into.size()) {
        char* const start = into.data() + filled;
        const std::size_t room = into.size() - filled;
        // Kept bytes come before new ones, to preserve their order, and before the look at the
        // cut, so a read they satisfy succeeds even when cut.
        std::size_t got = port.takeKept(start, room);
        if (got == 0) {
            if (cut.raised()) {
                return {VI_ERROR_ABORT, filled};
            }
            const ssize_t count = ::read(port.descriptor(), start, room);
            // room is above 0 here, so a count of 0 does not come from an empty request.
            if (count == 0) {
                port.markLost(); // hung up
                return {VI_ERROR_CONN_LOST, filled};
            }
            if (count < 0) {
                if (const auto failure = afterLineError(port, errno, POLLIN, deadline, cut)) {
                    return {*failure, filled};
                }
                continue;
            }
            got = static_cast<std::size_t>(count);
        }
        // May leave 0 bytes; then no end is found, filled stays put and the loop reads on.
        if (rules.discardNull) {
            got = dropNulls(start, got);
        }
        if (const auto end = findInputEnd(std::string_view(start, got), rules.end)) {
            // For the bytes OK, newline, NEXT with newline as the end, position is 2 and taken 3:
            // three bytes are returned and four kept.
            const std::size_t taken = end->position + 1;
            if (taken < got) {
                port.keep(std::string_view(start + taken, got - taken));
            }
            return {end->status, filled + taken};
        }
        filled += got;
    }
    return {VI_SUCCESS_MAX_CNT, filled};
}

InstrumentConnection::WriteCount writeToLine(SerialPort& port, std::string_view bytes,
                                             const descriptor_io::Deadline& deadline,
                                             const descriptor_io::CallCut& cut)
{
    const int descriptor = port.descriptor();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (cut.raised()) {
            return {VI_ERROR_ABORT, sent};
        }
        const ssize_t count = ::write(descriptor, bytes.data() + sent, bytes.size() - sent);
        // The driver may take only part, and the rest goes round again. What it took may still be
        // queued, which is what drainOutput waits for.
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (const auto failure = afterLineError(port, errno, POLLOUT, deadline, cut)) {
            return {*failure, sent};
        }
    }
    return {VI_SUCCESS, sent};
}

ViStatus drainOutput(int descriptor, std::uint32_t baud, const descriptor_io::Deadline& deadline,
                     const descriptor_io::CallCut& cut)
{
    for (;;) {
        int queued = 0;
        if (::ioctl(descriptor, TIOCOUTQ, &queued) != 0) {
            return lineFailure(errno);
        }
        // Looked at before the deadline, so a queue found empty is a success even when time has
        // run out.
        if (queued <= 0) {
            return VI_SUCCESS;
        }
        if (deadline.expired()) {
            return VI_ERROR_TMO;
        }
        // About the time the queue takes at the line's rate (ten bits a byte), at least 1 ms.
        const auto wait = std::chrono::milliseconds(1 + static_cast<long long>(queued) * 10'000 /
                                                            std::max<std::uint32_t>(baud, 1));
        // 12 bytes at 9600 baud give 1 + 120000 / 9600 = 13 ms; 960 bytes give 1001, capped at 50
        // so the queue is looked at again soon.
        if (!pause(std::min(wait, std::chrono::milliseconds{50}), deadline, cut)) {
            return VI_ERROR_ABORT;
        }
    }
}

ViStatus sendBreak(int descriptor, std::chrono::milliseconds length,
                   const descriptor_io::Deadline& deadline, const descriptor_io::CallCut& cut)
{
    if (::ioctl(descriptor, TIOCSBRK) != 0) {
        return lineFailure(errno);
    }
    // The result is held until the break is cleared, so a cut does not leave the line in break.
    const bool held = pause(length, deadline, cut);
    ::ioctl(descriptor, TIOCCBRK);
    return held ? VI_SUCCESS : VI_ERROR_ABORT;
}

} // namespace asrl
