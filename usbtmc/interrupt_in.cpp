#include "interrupt_in.h"

#include "libusb_calls.h"
#include "libusb_pipes.h"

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

InterruptIn::InterruptIn(libusb_device_handle* handle, libusb_context* context,
                         std::uint8_t endpoint, std::size_t packetSize)
    : m_handle(handle), m_context(context), m_endpoint(endpoint),
      m_packetSize(std::max<std::size_t>(packetSize, 2))
{
}

InterruptIn::~InterruptIn()
{
    const std::lock_guard<std::mutex> turn(m_watchTurn);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sinks.clear();
    stopWatcher(lock);
}

void InterruptIn::dispatch(std::span<const std::uint8_t> packet)
{
    if (packet.size() >= 2 && packet[0] == kServiceRequest) {
        m_requestStatus = packet[1];
        for (ServiceRequestSink* sink : m_sinks) {
            sink->serviceRequested();
        }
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

PipeResult InterruptIn::next(std::span<std::uint8_t> buffer, const Deadline& deadline,
                             CallInterrupt* interrupt)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<std::uint8_t> packet(m_packetSize);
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
        m_reading = true;
        lock.unlock();
        int received = 0;
        const int error = libusbCalls().interruptTransfer(
            m_handle, m_context, m_endpoint, packet.data(), static_cast<int>(packet.size()),
            &received, deadline.remainingMs(), interrupt);
        lock.lock();
        m_reading = false;
        m_changed.notify_all();
        if (error != LIBUSB_SUCCESS) {
            return pipeResultOfLibusb(error, 0);
        }
        dispatch(std::span(packet).first(static_cast<std::size_t>(std::max(received, 0))));
    }
    const std::vector<std::uint8_t> answer = std::move(m_answers.front());
    m_answers.pop_front();
    const std::size_t count = std::min(answer.size(), buffer.size());
    std::copy_n(answer.begin(), count, buffer.begin());
    return {PipeError::None, count, {}};
}

void InterruptIn::watch(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> turn(m_watchTurn);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) {
        m_sinks.push_back(sink);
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
    m_stopWatcher = std::make_unique<CallInterrupt>();
    m_watcherRunning = true;
    m_watcher = std::thread([this, stop = m_stopWatcher.get()] { watchLoop(*stop); });
}

void InterruptIn::unwatch(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> turn(m_watchTurn);
    std::unique_lock<std::mutex> lock(m_mutex);
    std::erase(m_sinks, sink);
    if (m_sinks.empty()) {
        stopWatcher(lock);
    }
}

void InterruptIn::stopWatcher(std::unique_lock<std::mutex>& lock)
{
    // Under m_watchTurn. The watcher sees the empty list, and its transfer is cancelled.
    m_changed.notify_all();
    lock.unlock();
    if (m_stopWatcher) {
        m_stopWatcher->raise();
    }
    if (m_watcher.joinable()) {
        m_watcher.join();
    }
    lock.lock();
    m_stopWatcher.reset();
}

void InterruptIn::watchLoop(CallInterrupt& stop)
{
    std::vector<std::uint8_t> packet(m_packetSize);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_sinks.empty()) {
        // A status byte read of its own may still have its transfer out; this one waits.
        m_changed.wait(lock, [this] { return m_sinks.empty() || !m_reading; });
        if (m_sinks.empty()) {
            break;
        }
        m_reading = true;
        lock.unlock();
        int received = 0;
        const int error = libusbCalls().interruptTransfer(
            m_handle, m_context, m_endpoint, packet.data(), static_cast<int>(packet.size()),
            &received, 0 /* for ever: only a stop or the device ends it */, &stop);
        lock.lock();
        m_reading = false;
        m_changed.notify_all();
        if (error == LIBUSB_SUCCESS) {
            dispatch(std::span(packet).first(static_cast<std::size_t>(std::max(received, 0))));
        } else if (error == LIBUSB_ERROR_NO_DEVICE) {
            break; // unplugged: nothing will come, and the session's calls say so
        } else if (error != LIBUSB_ERROR_INTERRUPTED && error != LIBUSB_ERROR_TIMEOUT) {
            m_changed.wait_for(lock, kRetryPause, [this] { return m_sinks.empty(); });
        }
    }
    m_watcherRunning = false;
    m_changed.notify_all();
}

std::optional<std::uint8_t> InterruptIn::takeRequestStatus()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return std::exchange(m_requestStatus, std::nullopt);
}

} // namespace usbtmc
