// The one reader of a USB488 interface's interrupt-IN endpoint over libusb. Service request
// notifications (bNotify1 0x81) go to every watching session; any other packet (the answer to
// READ_STATUS_BYTE, bNotify1 0x80 | bTag) to the call waiting for one. At most one transfer is
// ever in flight on the endpoint, so neither kind can be taken by the other's reader.
#pragma once

#include "call_interrupt.h"
#include "deadline.h"
#include "transport.h"
#include "usbtmc_pipes.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

struct libusb_context;
struct libusb_device_handle;

namespace usbtmc {

class InterruptIn {
  public:
    InterruptIn(libusb_device_handle* handle, libusb_context* context, std::uint8_t endpoint,
                std::size_t packetSize);
    // Stops the watch, leaving no transfer behind.
    ~InterruptIn();
    InterruptIn(const InterruptIn&) = delete;
    InterruptIn& operator=(const InterruptIn&) = delete;

    // The next packet that is no service request, by the deadline; ends early, as an
    // interrupted transfer, when `interrupt` is raised.
    PipeResult next(std::span<std::uint8_t> buffer, const Deadline& deadline,
                    CallInterrupt* interrupt);

    // While any sink watches, a transfer waits on the endpoint for the device's requests.
    void watch(ServiceRequestSink* sink);
    void unwatch(ServiceRequestSink* sink);

    // The status byte of the last service request, which the request itself brought, if no
    // status byte read has taken it yet: a serial poll after a request answers from it.
    std::optional<std::uint8_t> takeRequestStatus();

  private:
    void watchLoop(CallInterrupt& stop);
    // Under m_mutex: a packet that came, given to whom it belongs.
    void dispatch(std::span<const std::uint8_t> packet);
    void stopWatcher(std::unique_lock<std::mutex>& lock);

    libusb_device_handle* m_handle;
    libusb_context* m_context;
    std::uint8_t m_endpoint;
    std::size_t m_packetSize;

    std::mutex m_watchTurn; // watch and unwatch take turns, the watcher's start and stop whole
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reading = false;                   // a transfer is in flight on the endpoint
    std::vector<ServiceRequestSink*> m_sinks; // under m_mutex
    std::optional<std::uint8_t> m_requestStatus;
    std::deque<std::vector<std::uint8_t>> m_answers; // packets that are no request, in order
    bool m_watcherRunning = false;
    std::unique_ptr<CallInterrupt> m_stopWatcher; // ends the watcher's transfer
    std::thread m_watcher;
};

} // namespace usbtmc
