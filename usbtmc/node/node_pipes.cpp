#include "node_pipes.h"

#include "node_calls.h"
#include "node_errors.h"

#include <linux/usb/tmc.h>

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace usbtmc {

namespace {

// The driver refuses time-outs below 100 ms.
constexpr std::uint32_t kShortestDriverTimeoutMs = 100;
// How far the driver's time-out may run past a call's deadline before it is set again; setting
// it for every transfer would cost an ioctl each.
constexpr std::uint32_t kDriverTimeoutSlackMs = 25;
// The driver reads bulk-IN in buffers of this size; one shorter than it ends a transfer.
constexpr std::size_t kDriverBuffer = 4096;
constexpr std::chrono::milliseconds kGoneCheck{120};
// What a closed session's or terminated job's call is given, after its wait was cut, to leave
// the device clean.
constexpr std::chrono::milliseconds kCleanupGrace{200};
// How long a write's count may lag behind poll()'s word that its buffers are done.
constexpr std::chrono::milliseconds kCountSettles{20};

// The control requests under way on threads of their own, in every NodePipes.
struct RequestThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

RequestThreads& requestThreads()
{
    static RequestThreads threads;
    return threads;
}

} // namespace

struct NodePipes::Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int result = 0;
    int error = 0;
    std::vector<std::uint8_t> argument;
    std::vector<std::uint8_t> data;
};

NodePipes::Wake::Wake() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NodePipes::Wake::~Wake()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

void NodePipes::Wake::raise() const
{
    if (fd >= 0) {
        ::eventfd_write(fd, 1);
    }
}

void NodePipes::Wake::lower() const
{
    if (fd >= 0) {
        eventfd_t raised = 0;
        ::eventfd_read(fd, &raised); // none to take (EAGAIN) when the raise came to no wait
    }
}

namespace {

// The driver's asynchronous reads and their cancelling came with its API version ioctl.
bool driverReadsAsynchronously(int fd)
{
    std::uint32_t version = 0;
    return nodeCalls().ioctl(fd, USBTMC_IOCTL_API_VERSION, &version) == 0 && version >= 1;
}

} // namespace

NodePipes::NodePipes(int fd, const UsbtmcInterface& interface, CallInterrupt& interrupt)
    : m_fd(fd), m_hasInterruptIn(interface.interruptIn != 0),
      m_async(m_wake.fd >= 0 && driverReadsAsynchronously(fd)),
      m_watch(
          &interrupt, [this] { m_wake.raise(); }, [this] { m_wake.lower(); })
{
}

NodePipes::~NodePipes() = default;

void NodePipes::awaitAbandonedRequests()
{
    RequestThreads& threads = requestThreads();
    std::unique_lock lock(threads.mutex);
    threads.ended.wait(lock, [&] { return threads.running == 0; });
}

NodePipes::Wait NodePipes::waitFor(short events, const Deadline& deadline)
{
    const bool cleaningUp = m_cleanupEnd.has_value();
    const Deadline::Clock::time_point end =
        cleaningUp ? std::min(deadline.end(), *m_cleanupEnd) : deadline.end();
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{m_fd, events, 0}, pollfd{m_wake.fd, POLLIN, 0}};
        const int ready =
            nodeCalls().poll(fds.data(), cleaningUp ? 1 : 2, Deadline::pollTimeoutMs(end));
        if (ready < 0 && errno != EINTR) {
            return Wait::Failed;
        }
        if (ready > 0 && !cleaningUp && fds[1].revents != 0) {
            m_cleanupEnd = Deadline::Clock::now() + kCleanupGrace;
            return Wait::Interrupted;
        }
        if (ready > 0 && fds[0].revents != 0) {
            return Wait::Ready;
        }
        if (Deadline::Clock::now() >= end) {
            return Wait::TimedOut;
        }
    }
}

void NodePipes::dropQueued()
{
    // Cancelling ends the transfers under way; cleaning up drops those that completed, so the
    // next read starts with the device's next transfer.
    nodeCalls().ioctl(m_fd, USBTMC_IOCTL_CANCEL_IO, nullptr);
    nodeCalls().ioctl(m_fd, USBTMC_IOCTL_CLEANUP_IO, nullptr);
}

bool NodePipes::driverFree(const Deadline& deadline)
{
    if (!m_pending) {
        return true;
    }
    std::unique_lock lock(m_pending->mutex);
    if (!m_pending->finished.wait_until(lock, deadline.end(), [&] { return m_pending->done; })) {
        return false;
    }
    lock.unlock();
    m_pending.reset();
    return true;
}

bool NodePipes::setDriverTimeout(const Deadline& deadline)
{
    const std::uint32_t wanted = std::max(deadline.remainingMs(), kShortestDriverTimeoutMs);
    if (m_driverTimeoutMs && *m_driverTimeoutMs >= wanted &&
        *m_driverTimeoutMs <= wanted + kDriverTimeoutSlackMs) {
        return true;
    }
    std::uint32_t timeoutMs = wanted;
    if (nodeCalls().ioctl(m_fd, USBTMC_IOCTL_SET_TIMEOUT, &timeoutMs) != 0) {
        m_driverTimeoutMs.reset();
        return false;
    }
    m_driverTimeoutMs = wanted;
    return true;
}

PipeResult NodePipes::bulkOut(std::span<const std::uint8_t> transfer, const Deadline& deadline)
{
    if (!driverFree(deadline)) {
        return {PipeError::DriverBusy, 0, "EBUSY"};
    }
    return m_async ? bulkOutAsync(transfer, deadline) : bulkOutBlocking(transfer, deadline);
}

PipeResult NodePipes::bulkOutAsync(std::span<const std::uint8_t> transfer, const Deadline& deadline)
{
    // What the device took: the driver counts it as its buffers complete.
    const auto taken = [&] {
        __u32 sent = 0;
        const int result = nodeCalls().ioctl(m_fd, USBTMC_IOCTL_WRITE_RESULT, &sent);
        const int error = errno;
        return std::pair{std::min<std::size_t>(sent, transfer.size()), result < 0 ? error : 0};
    };
    std::size_t queued = 0;
    __u32 flags = USBTMC_FLAG_ASYNC; // the first call starts the count afresh, later ones append
    while (queued < transfer.size()) {
        usbtmc_message message{static_cast<__u32>(transfer.size() - queued), 0, flags,
                               const_cast<std::uint8_t*>(transfer.data() + queued)};
        const int result = nodeCalls().ioctl(m_fd, USBTMC_IOCTL_WRITE, &message);
        const int error = errno;
        if (result < 0 && error != EAGAIN) {
            const std::size_t sent = taken().first;
            dropQueued();
            return pipeResultOfErrno(error, sent);
        }
        queued += std::min<std::size_t>(message.transferred, transfer.size() - queued);
        flags = USBTMC_FLAG_ASYNC | USBTMC_FLAG_APPEND;
        const Wait wait = waitFor(POLLOUT, deadline);
        if (wait != Wait::Ready) {
            const int pollError = errno;
            nodeCalls().ioctl(m_fd, USBTMC_IOCTL_CANCEL_IO, nullptr); // the count is final then
            const std::size_t sent = taken().first;
            dropQueued();
            if (wait == Wait::Interrupted && sent == transfer.size()) {
                // All of it went out before the close: the wait for its answer, if any, is
                // the one to cut, so that its abort takes back the request the device has.
                m_cleanupEnd.reset();
                return {PipeError::None, sent, {}};
            }
            return wait == Wait::TimedOut ? PipeResult{PipeError::Timeout, sent, "ETIMEDOUT"}
                   : wait == Wait::Interrupted
                       ? PipeResult{PipeError::Interrupted, sent, "ECANCELED"}
                       : pipeResultOfErrno(pollError, sent);
        }
    }
    // The driver takes a buffer off its list before the buffer's completion counts it, so
    // poll() may say all are sent a moment before the count says so.
    auto [sent, error] = taken();
    const auto settled = Deadline::Clock::now() + kCountSettles;
    while (error == 0 && sent < queued && Deadline::Clock::now() < settled) {
        std::this_thread::yield();
        std::tie(sent, error) = taken();
    }
    if (error != 0) {
        dropQueued();
        return pipeResultOfErrno(error, sent);
    }
    return {PipeError::None, sent, {}};
}

PipeResult NodePipes::bulkOutBlocking(std::span<const std::uint8_t> transfer,
                                      const Deadline& deadline)
{
    if (!setDriverTimeout(deadline)) {
        return pipeResultOfErrno(errno);
    }
    usbtmc_message message{static_cast<__u32>(transfer.size()), 0, 0,
                           const_cast<std::uint8_t*>(transfer.data())};
    if (nodeCalls().ioctl(m_fd, USBTMC_IOCTL_WRITE, &message) != 0) {
        return pipeResultOfErrno(errno, message.transferred);
    }
    return {PipeError::None, message.transferred, {}};
}

PipeResult NodePipes::bulkIn(std::span<std::uint8_t> buffer, const Deadline& deadline)
{
    if (!driverFree(deadline)) {
        return {PipeError::DriverBusy, 0, "EBUSY"};
    }
    return m_async ? bulkInAsync(buffer, deadline) : bulkInBlocking(buffer, deadline);
}

PipeResult NodePipes::readAsync(std::uint8_t* into, std::size_t size, const Deadline& deadline,
                                bool& ended)
{
    ended = false;
    std::size_t done = 0;
    for (;;) {
        // Each call first queues buffers for what is still wanted (at most 16 in flight), then
        // takes, in order, those that completed; with none completed it says EAGAIN, and only
        // then is there anything to wait for.
        usbtmc_message message{static_cast<__u32>(size - done), 0, USBTMC_FLAG_ASYNC, into + done};
        const int result = nodeCalls().ioctl(m_fd, USBTMC_IOCTL_READ, &message);
        const int error = errno;
        done += std::min<std::size_t>(message.transferred, size - done);
        if (result > 0) {
            ended = true; // a short packet; the driver has taken back the buffers after it
            return {PipeError::None, done, {}};
        }
        if (result == 0 && done == size) {
            return {PipeError::None, done, {}};
        }
        if (result < 0 && error != EAGAIN) {
            dropQueued();
            return pipeResultOfErrno(error, done);
        }
        if (result == 0 && message.transferred > 0) {
            continue; // it took what had come: the next call queues buffers in their place
        }
        switch (waitFor(POLLIN, deadline)) {
        case Wait::Ready:
            break;
        case Wait::TimedOut:
            dropQueued();
            return {PipeError::Timeout, done, "ETIMEDOUT"};
        case Wait::Interrupted:
            dropQueued();
            return {PipeError::Interrupted, done, "ECANCELED"};
        case Wait::Failed: {
            const int pollError = errno;
            dropQueued();
            return pipeResultOfErrno(pollError, done);
        }
        }
    }
}

PipeResult NodePipes::bulkInAsync(std::span<std::uint8_t> buffer, const Deadline& deadline)
{
    // The first driver buffer alone, as the driver's own read() takes it: a transfer that ends
    // in it (every short answer, and the header some devices send apart from their data)
    // leaves no buffer queued behind it that the device's next transfer could fill before the
    // driver drops it. A longer one then comes straight into the caller's buffer, with several
    // of the driver's buffers in flight.
    const std::size_t direct = buffer.size() / kDriverBuffer * kDriverBuffer;
    std::size_t total = 0;
    bool ended = false;
    for (const std::size_t part : {std::min(direct, kDriverBuffer), direct}) {
        if (total >= part) {
            continue;
        }
        const PipeResult read = readAsync(buffer.data() + total, part - total, deadline, ended);
        total += read.transferred;
        if (!read.ok() || ended) {
            return {read.error, total, read.cause};
        }
    }
    if (total == buffer.size()) {
        return {PipeError::None, total, {}};
    }
    // The last part, shorter than a driver buffer, through one of ours: the driver would drop
    // without a word what the device sent past the end of the caller's buffer.
    std::array<std::uint8_t, kDriverBuffer> chunk{};
    const PipeResult tail = readAsync(chunk.data(), chunk.size(), deadline, ended);
    const std::size_t room = buffer.size() - total;
    std::copy_n(chunk.begin(), std::min(tail.transferred, room), buffer.subspan(total).begin());
    if (tail.transferred > room) {
        return {PipeError::Overflow, buffer.size(), "EOVERFLOW"};
    }
    return {tail.error, total + tail.transferred, tail.cause};
}

PipeResult NodePipes::bulkInBlocking(std::span<std::uint8_t> buffer, const Deadline& deadline)
{
    // One driver buffer at a time, so that the driver never has a second one queued that could
    // take the start of a transfer after this one.
    std::array<std::uint8_t, kDriverBuffer> chunk{};
    std::size_t total = 0;
    for (;;) {
        if (!setDriverTimeout(deadline)) {
            return pipeResultOfErrno(errno, total);
        }
        usbtmc_message message{static_cast<__u32>(chunk.size()), 0, 0, chunk.data()};
        const int result = nodeCalls().ioctl(m_fd, USBTMC_IOCTL_READ, &message);
        const std::size_t received = std::min<std::size_t>(message.transferred, chunk.size());
        if (total + received > buffer.size()) {
            std::copy_n(chunk.begin(), buffer.size() - total, buffer.subspan(total).begin());
            return {PipeError::Overflow, buffer.size(), "EOVERFLOW"};
        }
        std::copy_n(chunk.begin(), received, buffer.subspan(total).begin());
        total += received;
        if (result < 0) {
            return pipeResultOfErrno(errno, total);
        }
        if (received < chunk.size() || total == buffer.size()) {
            return {PipeError::None, total, {}};
        }
    }
}

PipeResult NodePipes::ioctlWithinDeadline(unsigned long request, std::span<std::uint8_t> argument,
                                          std::span<std::uint8_t> data, std::size_t dataOffset,
                                          const Deadline& deadline)
{
    if (!driverFree(deadline)) {
        return {PipeError::DriverBusy, 0, "EBUSY"};
    }
    const int fd = ::dup(m_fd);
    if (fd < 0) {
        return pipeResultOfErrno(errno);
    }
    auto pending = std::make_shared<Pending>();
    pending->argument.assign(argument.begin(), argument.end());
    pending->data.assign(data.begin(), data.end());
    if (!data.empty()) {
        void* where = pending->data.data();
        std::memcpy(pending->argument.data() + dataOffset, &where, sizeof where);
    }
    RequestThreads& threads = requestThreads();
    {
        const std::scoped_lock lock(threads.mutex);
        ++threads.running;
    }
    std::thread([pending, fd, request, &threads] {
        const int result = nodeCalls().ioctl(fd, request, pending->argument.data());
        const int error = errno;
        ::close(fd);
        {
            const std::scoped_lock lock(pending->mutex);
            pending->result = result;
            pending->error = error;
            pending->done = true;
            pending->finished.notify_all();
        }
        const std::scoped_lock lock(threads.mutex);
        --threads.running;
        threads.ended.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_until(lock, deadline.end(), [&] { return pending->done; })) {
        m_pending = pending;
        return {PipeError::Timeout, 0, "ETIMEDOUT"};
    }
    if (pending->result < 0) {
        return pipeResultOfErrno(pending->error);
    }
    std::copy(pending->data.begin(), pending->data.end(), data.begin());
    std::copy(pending->argument.begin(), pending->argument.end(), argument.begin());
    return {PipeError::None, static_cast<std::size_t>(pending->result), {}};
}

PipeResult NodePipes::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                              std::uint16_t index, std::span<std::uint8_t> answer,
                              const Deadline& deadline)
{
    usbtmc_ctrlrequest control{
        {requestType, request, value, index, static_cast<__u16>(answer.size())}, nullptr};
    std::array<std::uint8_t, sizeof control> argument{};
    std::memcpy(argument.data(), &control, sizeof control);
    return ioctlWithinDeadline(USBTMC_IOCTL_CTRL_REQUEST, argument, answer,
                               offsetof(usbtmc_ctrlrequest, data), deadline);
}

PipeResult NodePipes::clearHalt(std::uint8_t endpoint)
{
    // The driver knows its endpoints; only the direction is chosen here.
    const unsigned long request =
        (endpoint & 0x80) != 0 ? USBTMC_IOCTL_CLEAR_IN_HALT : USBTMC_IOCTL_CLEAR_OUT_HALT;
    return ioctlWithinDeadline(request, {}, {}, 0, Deadline(std::chrono::milliseconds{kGoneCheck}));
}

PipeResult NodePipes::interruptIn(std::span<std::uint8_t> /*buffer*/, const Deadline& /*deadline*/)
{
    return {PipeError::Io, 0, "EOPNOTSUPP"}; // the driver holds the endpoint
}

PipeResult NodePipes::driverStatusByte(std::uint8_t& statusByte, const Deadline& deadline)
{
    if (!driverFree(deadline)) {
        return {PipeError::DriverBusy, 0, "EBUSY"};
    }
    if (!setDriverTimeout(deadline)) {
        return pipeResultOfErrno(errno);
    }
    std::array<std::uint8_t, 1> byte{};
    const PipeResult result = ioctlWithinDeadline(USBTMC488_IOCTL_READ_STB, byte, {}, 0, deadline);
    if (result.ok()) {
        statusByte = byte[0];
    }
    return result;
}

std::optional<std::uint8_t> NodePipes::driverCapabilities()
{
    std::uint8_t capabilities = 0;
    if (nodeCalls().ioctl(m_fd, USBTMC488_IOCTL_GET_CAPS, &capabilities) != 0) {
        return std::nullopt;
    }
    return capabilities;
}

bool NodePipes::deviceGone()
{
    const Deadline deadline(kGoneCheck);
    if (!driverFree(deadline)) {
        return false; // a request given up on holds the driver: the device answered before
    }
    while (!deadline.expired()) {
        std::uint32_t version = 0;
        if (nodeCalls().ioctl(m_fd, USBTMC_IOCTL_API_VERSION, &version) != 0 && errno == ENODEV) {
            return true; // the driver has let go of the unplugged device
        }
        std::array<std::uint8_t, 2> status{};
        const PipeResult answered = control(0x80, 0 /* GET_STATUS */, 0, 0, status,
                                            deadline.within(std::chrono::milliseconds{50}));
        if (answered.ok()) {
            return false;
        }
        if (answered.error == PipeError::NoDevice) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

} // namespace usbtmc
