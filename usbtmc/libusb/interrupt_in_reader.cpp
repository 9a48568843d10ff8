#include "interrupt_in_reader.h"

#include "libusb_calls.h"
#include "libusb_errors.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace usbtmc {

namespace {

constexpr std::uint8_t kServiceRequest = 0x81;
// After a failure other than an unplug (a stall, say), the watcher tries again this much later
// rather than spinning on the endpoint.
constexpr std::chrono::milliseconds kRetryPause{50};
constexpr std::size_t kKeptAnswers = 4;

} // namespace

InterruptInReader::InterruptInReader(libusb_device_handle* handle, libusb_context* context,
                                     std::uint8_t endpoint, std::size_t packetSize)
    : m_handle(handle), m_context(context), m_endpoint(endpoint),
      m_packet(std::max<std::size_t>(packetSize, 2))
{
}

InterruptInReader::~InterruptInReader()
{
    const std::lock_guard<std::mutex> turn(m_watchTurn);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (Watcher& watcher : m_sinks) {
        withdraw(watcher, lock);
    }
    m_sinks.clear();
    stopWatcher(lock);
}

void InterruptInReader::dispatch(std::span<const std::uint8_t> packet)
{
    if (packet.size() >= 2 && packet[0] == kServiceRequest) {
        m_requestStatus = packet[1];
        for (Watcher& watcher : m_sinks) {
            watcher.sink->serviceRequested();
            watcher.wait->told = true;
        }
        m_changed.notify_all(); // an await waiting for the endpoint has its request
        return;
    }
    // Kept for the status byte read even when it is not yet waiting: its answer may come while
    // its control request is still under way. A late answer to a read given up on is skipped
    // by the next read's bTag check; only the last few are kept.
    if (m_answers.size() == kKeptAnswers) {
        m_answers.pop_front();
    }
    m_answers.emplace_back(packet.begin(), packet.end());
    m_changed.notify_all();
}

PipeResult InterruptInReader::next(std::span<std::uint8_t> buffer, const Deadline& deadline,
                                   CallInterrupt* interrupt)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_answers.empty()) {
        if (deadline.expired()) {
            return {PipeError::Timeout, 0, "LIBUSB_ERROR_TIMEOUT"};
        }
        if (m_watcherRunning || m_reading) {
            // The watcher reads the endpoint and keeps this call's packet. The interrupt's
            // watch is made and ended without m_mutex, which its cancel takes.
            bool interrupted = false;
            lock.unlock();
            {
                const CallInterrupt::Watch watch(interrupt, [this, &interrupted] {
                    const std::lock_guard<std::mutex> held(m_mutex);
                    interrupted = true;
                    m_changed.notify_all();
                });
                lock.lock();
                m_changed.wait_until(lock, deadline.end(), [&] {
                    return !m_answers.empty() || interrupted || (!m_watcherRunning && !m_reading);
                });
                lock.unlock();
            }
            lock.lock();
            if (interrupted && m_answers.empty()) {
                return {PipeError::Io, 0, "LIBUSB_ERROR_INTERRUPTED"};
            }
            continue;
        }
        // Nobody else reads the endpoint: this call does, dispatching what it gets.
        const int error = readOnce(lock, deadline.remainingMs(), interrupt);
        m_watcherTurn.notify_one();
        m_changed.notify_all();
        if (error != LIBUSB_SUCCESS) {
            return pipeResultOfLibusb(error, 0);
        }
    }
    const std::vector<std::uint8_t> answer = std::move(m_answers.front());
    m_answers.pop_front();
    const std::size_t count = std::min(answer.size(), buffer.size());
    std::copy_n(answer.begin(), count, buffer.begin());
    return {PipeError::None, count, {}};
}

void InterruptInReader::watch(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> turn(m_watchTurn);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (std::none_of(m_sinks.begin(), m_sinks.end(),
                     [sink](const Watcher& watcher) { return watcher.sink == sink; })) {
        Watcher& added = m_sinks.emplace_back(Watcher{sink, std::make_unique<SinkWait>(*this)});
        sink->waitHere(added.wait.get()); // the reader's lock before the sink's, as dispatch
    }
    if (m_watcherRunning) {
        return;
    }
    if (m_watcher.joinable()) {
        // One that ended on its own (the device went away).
        lock.unlock();
        m_watcher.join();
        lock.lock();
    }
    m_watcherRunning = true;
    m_watcher = std::thread([this] { watchLoop(); });
}

void InterruptInReader::unwatch(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> turn(m_watchTurn);
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = std::find_if(m_sinks.begin(), m_sinks.end(), [sink](const Watcher& watcher) {
        return watcher.sink == sink;
    });
    if (found != m_sinks.end()) {
        withdraw(*found, lock);
        // Found again: the list may have changed while the await ended.
        std::erase_if(m_sinks, [sink](const Watcher& watcher) { return watcher.sink == sink; });
    }
    if (m_sinks.empty()) {
        stopWatcher(lock);
    }
}

void InterruptInReader::withdraw(Watcher& watcher, std::unique_lock<std::mutex>& lock)
{
    // Under m_watchTurn, so the entry stays.
    watcher.sink->waitHere(nullptr);
    SinkWait& wait = *watcher.wait;
    wait.withdrawn = true;
    {
        const std::lock_guard<std::mutex> held(wait.wakeMutex);
        if (wait.transfer != nullptr) {
            wait.transfer->raise();
        }
    }
    m_changed.notify_all();
    m_changed.wait(lock, [&wait] { return !wait.inside; });
}

void InterruptInReader::stopWatcher(std::unique_lock<std::mutex>& lock)
{
    // Under m_watchTurn. The watcher sees the empty list, and its transfer is cancelled.
    if (m_watchTransfer != nullptr) {
        m_watchTransfer->raise();
    }
    m_changed.notify_all();
    m_watcherTurn.notify_one();
    lock.unlock();
    if (m_watcher.joinable()) {
        m_watcher.join();
    }
    lock.lock();
}

int InterruptInReader::readOnce(std::unique_lock<std::mutex>& lock, unsigned timeoutMs,
                                CallInterrupt* interrupt)
{
    m_reading = true;
    lock.unlock();
    int received = 0;
    const int error = libusbCalls().interruptTransfer(
        m_handle, m_context, m_endpoint, m_packet.data(), static_cast<int>(m_packet.size()),
        &received, timeoutMs, interrupt);
    lock.lock();
    m_reading = false;
    if (error == LIBUSB_SUCCESS) {
        dispatch(std::span(m_packet).first(static_cast<std::size_t>(std::max(received, 0))));
    }
    return error;
}

void InterruptInReader::watchLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_sinks.empty()) {
        // A status byte read of its own may still have its transfer out, or an await reads the
        // endpoint: this one waits.
        m_watcherTurn.wait(lock,
                           [this] { return m_sinks.empty() || (!m_reading && m_awaiting == 0); });
        if (m_sinks.empty()) {
            break;
        }
        CallInterrupt transfer; // raised by a stop, or by an await taking the endpoint
        m_watchTransfer = &transfer;
        // For ever: only a stop, an await or the device ends it.
        const int error = readOnce(lock, 0, &transfer);
        m_watchTransfer = nullptr;
        m_changed.notify_all();
        if (error == LIBUSB_ERROR_NO_DEVICE) {
            break; // unplugged: nothing will come, and the session's calls say so
        }
        if (error != LIBUSB_SUCCESS && error != LIBUSB_ERROR_INTERRUPTED &&
            error != LIBUSB_ERROR_TIMEOUT) {
            m_changed.wait_for(lock, kRetryPause, [this] { return m_sinks.empty(); });
        }
    }
    m_watcherRunning = false;
    m_changed.notify_all();
}

void InterruptInReader::SinkWait::await(std::chrono::milliseconds timeout)
{
    m_reader.awaitRequest(*this, timeout);
}

void InterruptInReader::SinkWait::wake()
{
    const std::lock_guard<std::mutex> held(wakeMutex);
    woken = true;
    if (transfer != nullptr) {
        transfer->raise();
    }
}

void InterruptInReader::awaitRequest(SinkWait& wait, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (wait.withdrawn) {
        return;
    }
    wait.inside = true;
    wait.told = false;
    ++m_awaiting;
    if (m_watchTransfer != nullptr) {
        m_watchTransfer->raise(); // the watcher steps aside; what its transfer got still counts
    }
    m_changed.wait_until(lock, deadline.end(),
                         [&] { return !m_reading || wait.told || wait.withdrawn; });
    CallInterrupt transfer; // raised by wake() or a withdrawal
    bool woken = false;
    {
        const std::lock_guard<std::mutex> held(wait.wakeMutex);
        woken = std::exchange(wait.woken, false);
        wait.transfer = &transfer;
    }
    if (!m_reading && !wait.told && !wait.withdrawn && !woken && !deadline.expired()) {
        // This thread reads the endpoint, so the request's completion wakes it.
        const int error = readOnce(lock, deadline.remainingMs(), &transfer);
        if (error != LIBUSB_SUCCESS && error != LIBUSB_ERROR_INTERRUPTED &&
            error != LIBUSB_ERROR_TIMEOUT) {
            // A stall or an unplug, say: the caller would try again at once.
            m_changed.wait_until(lock, deadline.within(kRetryPause).end(),
                                 [&] { return wait.withdrawn; });
        }
    }
    {
        const std::lock_guard<std::mutex> held(wait.wakeMutex);
        wait.transfer = nullptr;
    }
    wait.inside = false;
    if (--m_awaiting == 0) {
        m_watcherTurn.notify_one(); // the watcher takes the endpoint back
    }
    m_changed.notify_all(); // a withdrawal waits for this
}

std::optional<std::uint8_t> InterruptInReader::takeRequestStatus()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return std::exchange(m_requestStatus, std::nullopt);
}

} // namespace usbtmc
