/*
 * Plays a USBTMC instrument in memory and puts it behind two tables of calls, that of libusb and
 * that of the kernel's usbtmc node. A scope object points current at a device and swaps one table;
 * from then on each fake transfer goes to bulkOut(), bulkIn() or control(), which take the planned
 * fault first and then let the parser and the instrument act. Answers wait in m_in until a bulk-IN
 * call fetches them. The Outcome is then translated into a libusb error or an errno. The device's
 * state is guarded by its own mutex, while the table, current and the asynchronous state are
 * globals, so one scope at a time is the rule.
 */
#include "fake_device.h"

#include "call_interrupt.h"
#include "libusb_calls.h"
#include "node_calls.h"
#include "node_pipes.h"

#include <libusb.h>
#include <linux/usb/tmc.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::uint8_t kSuccess = 0x01;
constexpr std::uint8_t kFailed = 0x80;
constexpr std::uint8_t kTrigger = 128;
// How long a hung control request keeps its thread, unless the caller's time-out is shorter.
constexpr std::chrono::milliseconds kHang{500};

} // namespace

FakeDevice::FakeDevice(std::uint8_t usb488Capabilities)
    : m_instrument(guestIdentity("FAKE-1")), m_capabilities(usb488Capabilities)
{
}

// nth counts from 1 and from the next call of that kind, since used slots are removed. Planning a
// stall for nth = 3 makes three slots of which the first two stay empty, so two calls go well and
// the third stalls. An nth below 1 is not allowed.
void FakeDevice::failCall(Call call, Fault fault, int nth)
{
    const std::scoped_lock lock(m_mutex);
    auto& planned = m_faults[call];
    if (planned.size() < static_cast<std::size_t>(nth)) {
        planned.resize(static_cast<std::size_t>(nth));
    }
    planned[static_cast<std::size_t>(nth - 1)] = fault;
}

// The caller must hold m_mutex. Each call uses up one slot, and an empty slot means that it goes
// well.
std::optional<Fault> FakeDevice::takeFault(Call call)
{
    // Once unplugged, the device answers every kind of call this way and leaves the plan
    // untouched.
    if (m_unplugged) {
        return Fault::Unplugged;
    }
    auto& planned = m_faults[call];
    if (planned.empty()) {
        return std::nullopt;
    }
    const std::optional<Fault> fault = planned.front();
    planned.pop_front();
    if (fault == Fault::Unplugged) {
        m_unplugged = true;
    }
    if (fault == Fault::Silent || fault == Fault::TakenUnsaid) {
        // Kept as a flag beside the notification, so that a test which starts waiting after the
        // silent call still gets through.
        m_silentCall = true;
        m_silenced.notify_all();
    }
    return fault;
}

bool FakeDevice::unplugged() const
{
    const std::scoped_lock lock(m_mutex);
    return m_unplugged;
}

int FakeDevice::triggers() const
{
    const std::scoped_lock lock(m_mutex);
    return m_triggers;
}

// Runs with m_mutex held, from actOn(). A request ends in one of three ways: a stall is queued, it
// stays in m_request unanswered, or its answer is queued at once.
void FakeDevice::onRequest(const BulkOutParser::Request& request)
{
    // The flag is spent on one request. The stall goes into the queue like a transfer, so the host
    // meets it at its next bulk-IN read.
    if (std::exchange(m_stallNextRequest, false)) {
        m_in.push_back({{}, true});
        m_request.reset();
        return;
    }
    // Stored before the check for output, so that a request left waiting counts as a transfer in
    // progress when the host aborts bulk-IN.
    m_request = request;
    if (!m_instrument.hasOutput()) {
        return; // asked before any output: it waits, and the host times out
    }
    Answer answer = m_instrument.answer(request.tag, request.maxSize, packetSize());
    m_request.reset();
    // An answer may be cut into several transfers; they keep their order in the queue and are read
    // one after another.
    for (Bytes& transfer : answer.transfers) {
        m_in.push_back({std::move(transfer), false});
    }
}

// To be called from another thread than the one making the silent call. There is no time limit, so
// the fault must be planned or this blocks for good; the wait releases m_mutex, which lets the
// call in.
void FakeDevice::awaitSilentCall()
{
    std::unique_lock lock(m_mutex);
    m_silenced.wait(lock, [this] { return m_silentCall; });
}

Outcome FakeDevice::bulkOut(std::span<const std::uint8_t> transfer)
{
    const std::scoped_lock lock(m_mutex);
    const std::optional<Fault> fault = takeFault(Call::BulkOut);
    std::size_t taken = transfer.size();
    // Half the bytes reach the device and the host learns it from the count alone: of 20 bytes 10
    // are taken, with no fault reported.
    if (fault == Fault::ShortTransfer) {
        taken /= 2;
    } else if (fault && fault != Fault::TakenLate && fault != Fault::TakenUnsaid) {
        return {fault, 0, false};
    }
    // Triggers are counted here and do not go to the parser. A trigger cut short, 6 bytes of 12,
    // is not counted.
    if (taken >= 12 && transfer[0] == kTrigger) {
        ++m_triggers;
        return {fault, taken, false};
    }
    const Bytes bytes(transfer.begin(), transfer.begin() + static_cast<long>(taken));
    if (fault == Fault::TakenLate) {
        // The host is told that all went well, but the device acts on the bytes only at the end of
        // a later control request. There is room for one such transfer; a second replaces it.
        m_takenLate = bytes;
        return {std::nullopt, taken, false};
    }
    actOn(bytes);
    // The device has acted by now, yet the host sees silence and a count of 0, so it cannot tell
    // that the transfer was taken.
    if (fault == Fault::TakenUnsaid) {
        return {Fault::Silent, 0, false};
    }
    return {fault == Fault::ShortTransfer ? std::nullopt : fault, taken, false};
}

// The caller holds m_mutex. The parser keeps its state between calls, so a message may be spread
// over transfers. Within one event the message goes first, so that a request finds the output it
// produced.
void FakeDevice::actOn(const Bytes& transfer)
{
    for (const BulkOutParser::Event& event : m_parser.feed(transfer)) {
        if (event.message) {
            m_instrument.onMessage(*event.message);
            // A stall already pending is kept, even if this message asks for none.
            m_stallNextRequest = m_stallNextRequest || m_instrument.takeFaults().stallBulkIn;
        }
        if (event.request) {
            onRequest(*event.request);
        }
    }
}

// chunk is the most that one call takes, as a driver with a buffer of its own does. With a chunk
// of 4096 and a buffer of 8192, a transfer of 5000 bytes gives 4096 now and 904 at the next read.
Outcome FakeDevice::bulkIn(std::span<std::uint8_t> buffer, std::size_t chunk)
{
    const std::scoped_lock lock(m_mutex);
    const std::optional<Fault> fault = takeFault(Call::BulkIn);
    if (fault && fault != Fault::ShortTransfer) {
        return {fault, 0, false};
    }
    // Reported at once without waiting, which keeps the tests quick.
    if (m_in.empty()) {
        return {Fault::Timeout, 0, false};
    }
    // The stall is removed as it is reported, so the next read goes on with whatever was queued
    // behind it.
    if (m_in.front().stall) {
        m_in.pop_front();
        return {Fault::Stall, 0, false};
    }
    Bytes& transfer = m_in.front().bytes;
    std::size_t size = std::min({transfer.size(), buffer.size(), chunk});
    if (fault == Fault::ShortTransfer) {
        size /= 2;
    }
    std::copy_n(transfer.begin(), size, buffer.begin());
    // Too long for the buffer counts as an overflow only if the buffer is smaller than the chunk:
    // a transfer of 3000 bytes into a buffer of 2000 with a chunk of 4096.
    const bool overflow = transfer.size() > buffer.size() && buffer.size() < chunk;
    // The rest stays for the next read only after an ordinary partial read. After an overflow or a
    // planned short transfer it is dropped with the entry.
    if (size < transfer.size() && !overflow && fault != Fault::ShortTransfer) {
        transfer.erase(transfer.begin(), transfer.begin() + static_cast<long>(size));
    } else {
        m_in.pop_front();
    }
    return {std::nullopt, size, overflow};
}

Outcome FakeDevice::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                            std::span<std::uint8_t> answer,
                            std::optional<std::chrono::milliseconds> timeout)
{
    // A unique_lock, because a hung request has to let go of the device while it sleeps; other
    // threads could not use the device meanwhile.
    std::unique_lock lock(m_mutex);
    const std::optional<Fault> fault = takeFault(Call::Control);
    if (fault == Fault::Hang) {
        lock.unlock();
        std::this_thread::sleep_for(std::min(kHang, timeout.value_or(kHang)));
        return {Fault::Timeout, 0, false};
    }
    if (fault) {
        return {fault, 0, false};
    }
    Bytes reply;
    // The low byte of wValue is the tag, which the abort and status replies below send back.
    const auto tag = static_cast<std::uint8_t>(value & 0xFF);
    if (requestType == 0x80 && request == 0) {
        reply = {0, 0}; // GET_STATUS: the device is there
    } else {
        // Told apart by the request number alone; the request type is not looked at any more.
        switch (request) {
        case 1: // INITIATE_ABORT_BULK_OUT: a transfer is taken in whole as it comes
            reply = {kFailed, tag};
            break;
        case 2:
            reply = {kSuccess, 0, 0, 0, 0, 0, 0, 0};
            break;
        case 3: // INITIATE_ABORT_BULK_IN
            if (!m_request && m_in.empty()) {
                reply = {kFailed, tag}; // no transfer in progress, nothing queued
                break;
            }
            m_in.clear();
            m_request.reset();
            m_instrument.clear();
            // Must come after the queue is cleared, or it would be lost. The empty entry reads as
            // a transfer of 0 bytes, which tells a host reading off the rest that the end has
            // come.
            m_in.push_back({}); // the short packet that ends the aborted transfer
            reply = {kSuccess, tag};
            break;
        case 4:
            reply = {kSuccess, 0, 0, 0, 0, 0, 0, 0};
            break;
        case 5: // INITIATE_CLEAR
            m_in.clear();
            m_request.reset();
            m_instrument.clear();
            // Unlike the bulk-IN abort, a clear also drops a half-received message, so its start
            // cannot join the next transfer.
            m_parser.reset();
            reply = {kSuccess};
            break;
        case 6:
            reply = {kSuccess, 0};
            break;
        case 7: // GET_CAPABILITIES
            reply.assign(0x18, 0);
            reply[0] = kSuccess;
            reply[14] = m_capabilities;
            break;
        case 128: // READ_STATUS_BYTE, no interrupt-IN: the byte in the answer
            reply = {kSuccess, tag, 0x10};
            break;
        // Served only if bit 1 of the capabilities is set; with 0x04, for example, they stall like
        // an unknown request.
        case 160:
        case 161:
        case 162:
            if ((m_capabilities & 0x02) == 0) {
                return {Fault::Stall, 0, false};
            }
            reply = {kSuccess};
            break;
        default:
            return {Fault::Stall, 0, false};
        }
    }
    // The reply is cut to the caller's room, and the count says what was copied, not how long the
    // reply was.
    const std::size_t size = std::min(reply.size(), answer.size());
    std::copy_n(reply.begin(), size, answer.begin());
    // Runs after the reply is made, so the reply shows the device before the late transfer
    // arrived: a bulk-IN abort can report that nothing is in progress, and the answer is queued
    // right afterwards. A request that ended above in a fault or a stall leaves the transfer
    // waiting.
    if (m_takenLate) {
        actOn(*std::exchange(m_takenLate, std::nullopt));
    }
    return {std::nullopt, size, false};
}

namespace {

// Not owned: the device has to outlive the scope that set it, and any call still running.
FakeDevice* current = nullptr;

int libusbErrorOf(const Outcome& outcome)
{
    // Tested first, because bulkIn() reports an overflow with no fault set and the next check
    // would take it for success.
    if (outcome.overflow) {
        return LIBUSB_ERROR_OVERFLOW;
    }
    if (!outcome.fault || outcome.fault == Fault::ShortTransfer) {
        return LIBUSB_SUCCESS;
    }
    switch (*outcome.fault) {
    case Fault::Timeout:
        return LIBUSB_ERROR_TIMEOUT;
    case Fault::Stall:
        return LIBUSB_ERROR_PIPE;
    case Fault::Protocol:
        return LIBUSB_ERROR_IO;
    case Fault::Unplugged:
        return LIBUSB_ERROR_IO; // as the port goes; later calls say NO_DEVICE
    case Fault::Hang:           // libusb keeps to the time-out it is given
    case Fault::Silent:         // waited for by the call itself
    case Fault::ShortTransfer:
    case Fault::TakenLate:   // moved whole: the device's lateness is its own
    case Fault::TakenUnsaid: // bulkOut() says Silent for it
        break;
    }
    return LIBUSB_SUCCESS;
}

// A transfer the device never answers, as libusb ends it: at its time-out, or cancelled by the
// call's interrupt.
int waitSilently(unsigned int timeoutMs, usbtmc::CallInterrupt* interrupt)
{
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
    // Declared after the mutex, the condition variable and the flag its callback uses, so it is
    // destroyed before them. The lock below is taken only once the watch stands, so an interrupt
    // arriving in between can still set the flag.
    const usbtmc::CallInterrupt::Watch watch(interrupt, [&] {
        const std::scoped_lock lock(mutex);
        cancelled = true;
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate also catches an interrupt that came before the wait began; without it that
    // wake-up would be lost.
    return woken.wait_for(lock, std::chrono::milliseconds{timeoutMs}, [&] { return cancelled; })
               ? LIBUSB_ERROR_INTERRUPTED
               : LIBUSB_ERROR_TIMEOUT;
}

int fakeBulk(libusb_device_handle*, libusb_context*, unsigned char endpoint, unsigned char* data,
             int length, int* transferred, const usbtmc::Deadline& deadline,
             usbtmc::CallInterrupt* interrupt)
{
    // Read before the transfer, since the transfer itself may be the one that unplugs the device:
    // that one fails with an I/O error, the ones after it with NO_DEVICE.
    const bool goneBefore = current->unplugged();
    const std::span bytes(data, static_cast<std::size_t>(length));
    // The top bit of an endpoint address is its direction: 0x81 is read from, 0x02 written to.
    const Outcome outcome =
        (endpoint & 0x80) != 0 ? current->bulkIn(bytes) : current->bulkOut(bytes);
    *transferred = static_cast<int>(outcome.transferred);
    // The waiting is done out here, after the device has released its mutex, so that
    // awaitSilentCall() and other calls can get in.
    if (outcome.fault == Fault::Silent) {
        return waitSilently(deadline.remainingMs(), interrupt);
    }
    return goneBefore ? LIBUSB_ERROR_NO_DEVICE : libusbErrorOf(outcome);
}

int fakeInterrupt(libusb_device_handle* handle, libusb_context* context, unsigned char endpoint,
                  unsigned char* data, int length, int* transferred, unsigned int timeoutMs,
                  usbtmc::CallInterrupt* interrupt)
{
    // Shares everything with bulk transfers: an IN endpoint reads from the same queue and uses up
    // the faults planned for BulkIn.
    return fakeBulk(handle, context, endpoint, data, length, transferred,
                    usbtmc::Deadline(std::chrono::milliseconds{timeoutMs}), interrupt);
}

int fakeControl(libusb_device_handle*, libusb_context*, std::uint8_t requestType,
                std::uint8_t request, std::uint16_t value, std::uint16_t, unsigned char* data,
                std::uint16_t length, unsigned int timeoutMs, usbtmc::CallInterrupt* interrupt)
{
    const bool goneBefore = current->unplugged();
    const Outcome outcome = current->control(requestType, request, value, {data, length},
                                             std::chrono::milliseconds{timeoutMs});
    if (outcome.fault == Fault::Silent) {
        return waitSilently(timeoutMs, interrupt);
    }
    if (goneBefore) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    const int error = libusbErrorOf(outcome);
    // As libusb does for control transfers, one value carries both: a negative error or the number
    // of bytes moved.
    return error != LIBUSB_SUCCESS ? error : static_cast<int>(outcome.transferred);
}

int fakeClearHalt(libusb_device_handle*, unsigned char)
{
    // There is no halt to clear in the device, because a queued stall goes away when it is read.
    return current->unplugged() ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int fakeRequestThenIn(libusb_device_handle* handle, libusb_context* context,
                      unsigned char outEndpoint, unsigned char* request, int requestLength,
                      int* sent, unsigned char inEndpoint, unsigned char* buffer, int bufferLength,
                      int* received, const usbtmc::Deadline& deadline, int* sendError,
                      usbtmc::CallInterrupt* interrupt)
{
    *received = 0;
    *sendError =
        fakeBulk(handle, context, outEndpoint, request, requestLength, sent, deadline, interrupt);
    // After a failed send nothing is read and the received count stays 0. sendError lets the
    // caller tell a failed send from a failed read.
    if (*sendError != LIBUSB_SUCCESS) {
        return *sendError;
    }
    return fakeBulk(handle, context, inEndpoint, buffer, bufferLength, received, deadline,
                    interrupt);
}

// One transfer at a time, as the node's road sends a series.
int fakeBulkOutSeries(libusb_device_handle* handle, libusb_context* context, unsigned char endpoint,
                      const usbtmc::OutTransferSource& next, const usbtmc::Deadline& deadline,
                      std::size_t* done, int* moved, usbtmc::CallInterrupt* interrupt)
{
    *done = 0;
    *moved = 0;
    std::vector<std::uint8_t> transfer;
    while (next(transfer)) {
        const int error = fakeBulk(handle, context, endpoint, transfer.data(),
                                   static_cast<int>(transfer.size()), moved, deadline, interrupt);
        if (error != LIBUSB_SUCCESS) {
            return error;
        }
        // A partly moved transfer ends the series and is left out of done. If the second of three
        // 100-byte transfers is halved, done is 1 and moved is 50.
        if (static_cast<std::size_t>(*moved) < transfer.size()) {
            return LIBUSB_ERROR_IO;
        }
        ++*done;
        *moved = 0;
    }
    return LIBUSB_SUCCESS;
}

// There is one place for the saved table, so scopes of this kind must not be nested: the inner one
// would save the fakes over the real calls.
usbtmc::LibusbCalls savedLibusb{};

int errnoOf(const Outcome& outcome)
{
    if (outcome.overflow) {
        return EOVERFLOW;
    }
    if (!outcome.fault || outcome.fault == Fault::ShortTransfer) {
        return 0;
    }
    switch (*outcome.fault) {
    case Fault::Timeout:
    // Silence becomes a time-out at once on this road; only the libusb road waits it out.
    case Fault::Silent:
        return ETIMEDOUT;
    case Fault::Stall:
        return EPIPE;
    case Fault::Protocol:
    case Fault::Unplugged:
        return EPROTO; // as the port goes; once the driver lets go, ENODEV
    case Fault::Hang:
    case Fault::ShortTransfer:
    case Fault::TakenLate:
    case Fault::TakenUnsaid: // bulkOut() says Silent for it
        break;
    }
    return 0;
}

// Fails the way a system call does, so a fake can return it directly.
int fail(int error)
{
    errno = error;
    return -1;
}

// The driver's buffer for bulk-IN: a longer transfer goes on in the next read.
constexpr std::size_t kDriverBuffer = 4096;

// The driver's asynchronous read of one file as the fake gives it: queued by the first call,
// completed at once with what the device has, or never (a device that does not answer), and
// taken by the next call; poll() reports it.
// An asynchronous write likewise: the device takes it whole when it is queued, or never.
struct AsyncRead {
    // Held while the device's own mutex is taken inside bulkIn() and bulkOut(). The device does
    // not call back into this state, so the two are locked in one order only.
    std::mutex mutex;
    bool asyncApi = true; // false: a driver without the asynchronous API
    int fd = -1;          // the node's, as the calls name it
    bool queued = false;
    bool completed = false;
    std::size_t window = 0; // what the queued buffers hold
    Bytes data;
    int error = 0;
    bool writeQueued = false;
    bool writeCompleted = false;
    std::size_t written = 0;
    int writeError = 0;
};

AsyncRead asyncRead;

// A cancelled read is forgotten altogether. A cancelled write counts as completed, so that poll()
// no longer holds back POLLOUT for it, and its result can still be asked for.
void dropAsyncRead(bool cleanup)
{
    const std::scoped_lock lock(asyncRead.mutex);
    asyncRead.queued = false;
    asyncRead.completed = false;
    asyncRead.writeCompleted = true; // cancelled: the count stays until the clean-up
    if (cleanup) {
        asyncRead.writeQueued = false;
        asyncRead.written = 0;
        asyncRead.writeError = 0;
    }
}

int asyncWriteCall(int fd, usbtmc_message& message)
{
    const std::scoped_lock lock(asyncRead.mutex);
    if (!asyncRead.asyncApi) {
        return fail(EINVAL);
    }
    asyncRead.fd = fd;
    // An appending call sends nothing to the device; it only hands over an error left by the write
    // queued before.
    if ((message.flags & USBTMC_FLAG_APPEND) != 0) {
        message.transferred = 0;
        return asyncRead.writeError != 0 ? fail(asyncRead.writeError) : 0;
    }
    const Outcome outcome = current->bulkOut(
        std::span(static_cast<const std::uint8_t*>(message.message), message.transfer_size));
    asyncRead.writeQueued = true;
    // A device that does not answer leaves the write pending, with 0 bytes written and no error,
    // so poll() reports no POLLOUT for it.
    asyncRead.writeCompleted = outcome.fault != Fault::Silent && outcome.fault != Fault::Timeout;
    asyncRead.written = asyncRead.writeCompleted ? outcome.transferred : 0;
    // Queuing succeeds even if the device refused the transfer. The error comes out later, through
    // poll(), the write result or an appending call.
    asyncRead.writeError = errnoOf(outcome) == ETIMEDOUT ? 0 : errnoOf(outcome);
    // What was queued, not what the device took: if 100 bytes are halved this says 100, while the
    // write result says 50.
    message.transferred = message.transfer_size;
    return 0;
}

// Called twice for each read: the first call queues it and fails with EAGAIN even if the data is
// already there, the second takes the data. In between, poll() tells the host when to come back.
int asyncReadCall(int fd, usbtmc_message& message)
{
    const std::scoped_lock lock(asyncRead.mutex);
    if (!asyncRead.asyncApi) {
        return fail(EINVAL);
    }
    asyncRead.fd = fd;
    if (!asyncRead.queued) {
        asyncRead.queued = true;
        // At most 16 of the driver's buffers in flight: they take as much of a transfer, the
        // rest stays with the device for those queued next.
        asyncRead.window = std::min<std::size_t>(message.transfer_size, 16 * kDriverBuffer);
        asyncRead.data.assign(asyncRead.window, 0);
        // Buffer and chunk are the same size, so a longer transfer is split rather than reported
        // as an overflow.
        const Outcome outcome = current->bulkIn(asyncRead.data, asyncRead.window);
        asyncRead.data.resize(outcome.transferred);
        asyncRead.completed = outcome.fault != Fault::Silent && outcome.fault != Fault::Timeout;
        asyncRead.error = errnoOf(outcome);
        message.transferred = 0;
        return fail(EAGAIN);
    }
    if (!asyncRead.completed) {
        message.transferred = 0;
        return 0;
    }
    // Cleared before the data is handed over, also when an error follows, so the next call queues
    // a new read. The buffer of this call must be as large as the one that queued the read.
    asyncRead.queued = false;
    std::copy(asyncRead.data.begin(), asyncRead.data.end(),
              static_cast<std::uint8_t*>(message.message));
    message.transferred = static_cast<__u32>(asyncRead.data.size());
    if (asyncRead.error != 0) {
        return fail(asyncRead.error);
    }
    return asyncRead.data.size() < asyncRead.window ? 1 : 0; // 1: a short packet ended it
}

// The node's readiness is the fake's; any other file (the interrupt's eventfd) is polled for real.
int fakePoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    std::vector<pollfd> others;
    int nodeReady = 0;
    {
        const std::scoped_lock lock(asyncRead.mutex);
        // POLLOUT needs both directions idle, so a read still waiting for data holds it back as
        // well.
        const bool sending = asyncRead.writeQueued && !asyncRead.writeCompleted;
        const bool receiving = asyncRead.queued && !asyncRead.completed;
        short state = asyncRead.queued && asyncRead.completed ? POLLIN : 0;
        state |= !sending && !receiving ? POLLOUT : 0;
        state |= asyncRead.writeError != 0 ? POLLERR : 0;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == asyncRead.fd) {
                // As with the real poll(), an error is reported whether or not the caller asked
                // for it.
                fds[i].revents = static_cast<short>(state & (fds[i].events | POLLERR | POLLHUP));
                nodeReady += fds[i].revents != 0 ? 1 : 0;
            } else {
                others.push_back(fds[i]);
            }
        }
    }
    // If the node is ready the other files are only looked at, with a time-out of 0. Otherwise
    // this waits the whole time for them, and for the node alone it is a plain sleep.
    const int ready = ::poll(others.data(), others.size(), nodeReady > 0 ? 0 : timeoutMs);
    // The results are handed back in the order in which the other files were collected above.
    for (nfds_t i = 0, other = 0; i < count; ++i) {
        if (fds[i].fd != asyncRead.fd) {
            fds[i].revents = others[other++].revents;
        }
    }
    return ready < 0 ? ready : ready + nodeReady;
}

int fakeIoctl(int fd, unsigned long request, void* argument)
{
    // Taken before the request is served, so the request that meets the unplugging fails with
    // EPROTO and the next ones with ENODEV.
    const bool gone = current->unplugged();
    if (gone && request != USBTMC_IOCTL_SET_TIMEOUT) {
        return fail(ENODEV);
    }
    switch (request) {
    case USBTMC_IOCTL_API_VERSION: {
        const std::scoped_lock lock(asyncRead.mutex);
        // Without the asynchronous API the version request is unknown, as it is to a driver that
        // lacks it.
        if (!asyncRead.asyncApi) {
            return fail(ENOTTY);
        }
        *static_cast<std::uint32_t*>(argument) = 3;
        return 0;
    }
    case USBTMC_IOCTL_CANCEL_IO:
    case USBTMC_IOCTL_CLEANUP_IO:
        dropAsyncRead(request == USBTMC_IOCTL_CLEANUP_IO);
        return 0;
    case USBTMC_IOCTL_WRITE_RESULT: {
        const std::scoped_lock lock(asyncRead.mutex);
        *static_cast<__u32*>(argument) = static_cast<__u32>(asyncRead.written);
        // The count is filled in even when the call fails, so the caller can see how much went out
        // before the error.
        return asyncRead.writeError != 0 ? fail(asyncRead.writeError) : 0;
    }
    case USBTMC_IOCTL_SET_TIMEOUT:
    case USBTMC_IOCTL_CLEAR_OUT_HALT:
    case USBTMC_IOCTL_CLEAR_IN_HALT:
        return 0;
    case USBTMC488_IOCTL_GET_CAPS:
        *static_cast<std::uint8_t*>(argument) = current->capabilities();
        return 0;
    case USBTMC_IOCTL_WRITE:
    case USBTMC_IOCTL_READ: {
        usbtmc_message message{};
        std::memcpy(&message, argument, sizeof message);
        if ((message.flags & USBTMC_FLAG_ASYNC) != 0) {
            const int result = request == USBTMC_IOCTL_READ ? asyncReadCall(fd, message)
                                                            : asyncWriteCall(fd, message);
            // Saved because memcpy() may change errno, and the caller needs the one set by fail().
            const int error = errno;
            std::memcpy(argument, &message, sizeof message);
            errno = error;
            return result;
        }
        const std::span bytes(static_cast<std::uint8_t*>(message.message), message.transfer_size);
        // A synchronous read brings at most one driver buffer, so a request for 10000 bytes gets
        // 4096 at a time.
        const Outcome outcome = request == USBTMC_IOCTL_WRITE
                                    ? current->bulkOut(bytes)
                                    : current->bulkIn(bytes, kDriverBuffer);
        message.transferred = static_cast<__u32>(outcome.transferred);
        std::memcpy(argument, &message, sizeof message);
        const int error = errnoOf(outcome);
        return error != 0 ? fail(error) : 0;
    }
    case USBTMC_IOCTL_CTRL_REQUEST: {
        usbtmc_ctrlrequest control{};
        std::memcpy(&control, argument, sizeof control);
        // No time-out is passed, so a hung request sleeps its full 500 ms before it ends in
        // ETIMEDOUT.
        const Outcome outcome =
            current->control(control.req.bRequestType, control.req.bRequest, control.req.wValue,
                             {static_cast<std::uint8_t*>(control.data), control.req.wLength});
        const int error = errnoOf(outcome);
        return error != 0 ? fail(error) : static_cast<int>(outcome.transferred);
    }
    default:
        return fail(ENOTTY);
    }
}

usbtmc::NodeCalls savedNode{};

} // namespace

LibusbRoadScope::LibusbRoadScope(FakeDevice& device)
{
    // Set before the table is swapped, since the fakes use it without checking for null.
    current = &device;
    savedLibusb = usbtmc::libusbCalls();
    usbtmc::libusbCalls() = {fakeBulk,      fakeInterrupt,     fakeControl,
                             fakeClearHalt, fakeRequestThenIn, fakeBulkOutSeries};
}

LibusbRoadScope::~LibusbRoadScope()
{
    // Only the table is put back; current goes on pointing at the device until the next scope sets
    // it.
    usbtmc::libusbCalls() = savedLibusb;
}

NodeRoadScope::NodeRoadScope(FakeDevice& device, bool asyncReads)
{
    current = &device;
    {
        // The state is global, so whatever an earlier scope left queued has to go before the new
        // device is used.
        const std::scoped_lock lock(asyncRead.mutex);
        // With false, asynchronous reads and writes fail with EINVAL and the version request with
        // ENOTTY, which leaves the synchronous calls.
        asyncRead.asyncApi = asyncReads;
        asyncRead.fd = -1;
        asyncRead.queued = false;
        asyncRead.writeQueued = false;
        asyncRead.writeError = 0;
    }
    savedNode = usbtmc::nodeCalls();
    usbtmc::nodeCalls() = {fakeIoctl, fakePoll};
}

NodeRoadScope::~NodeRoadScope()
{
    // A control request given up on still runs on its own thread, in these calls.
    usbtmc::NodePipes::awaitAbandonedRequests();
    // Only after the wait: a thread still running would otherwise find the real calls in the
    // table, or a device that has been destroyed.
    usbtmc::nodeCalls() = savedNode;
}
