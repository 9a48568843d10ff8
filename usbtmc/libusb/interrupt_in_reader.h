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

class InterruptInReader {
  public:
    InterruptInReader(libusb_device_handle* handle, libusb_context* context, std::uint8_t endpoint,
                      std::size_t packetSize);
    // Stops the watch, leaving no transfer behind.
    ~InterruptInReader();
    InterruptInReader(const InterruptInReader&) = delete;
    InterruptInReader& operator=(const InterruptInReader&) = delete;

    // The next packet that is no service request, by the deadline; ends early, as an
    // interrupted transfer, when `interrupt` is raised.
    PipeResult next(std::span<std::uint8_t> buffer, const Deadline& deadline,
                    CallInterrupt* interrupt);

    // While any sink watches, a transfer waits on the endpoint for the device's requests. Each
    // sink is offered a place to wait (ServiceRequestWait) where its waiting thread reads the
    // endpoint itself, the watcher stepping aside meanwhile, so a request wakes that thread.
    void watch(ServiceRequestSink* sink);
    void unwatch(ServiceRequestSink* sink);

    // The status byte of the last service request, which the request itself brought, if no
    // status byte read has taken it yet: a serial poll after a request answers from it.
    std::optional<std::uint8_t> takeRequestStatus();

  private:
    // One watching sink's place to wait.
    class SinkWait final : public ServiceRequestWait {
      public:
        explicit SinkWait(InterruptInReader& reader) : m_reader(reader) {}
        void await(std::chrono::milliseconds timeout) override;
        void wake() override;

        // Under the reader's m_mutex.
        bool told = false;      // a request came during the await under way
        bool inside = false;    // an await is under way
        bool withdrawn = false; // the sink no longer watches: no await starts
        // wake() runs under the sink's lock, which comes after the reader's m_mutex, so it
        // takes only this one.
        std::mutex wakeMutex;
        bool woken = false;                // under wakeMutex
        CallInterrupt* transfer = nullptr; // under wakeMutex: the await's, while it is out

      private:
        InterruptInReader& m_reader;
    };
    struct Watcher {
        ServiceRequestSink* sink = nullptr;
        std::unique_ptr<SinkWait> wait;
    };

    void awaitRequest(SinkWait& wait, std::chrono::milliseconds timeout);
    // Under m_mutex, let go meanwhile: one transfer on the endpoint (0 ms: for ever), what it
    // got dispatched.
    int readOnce(std::unique_lock<std::mutex>& lock, unsigned timeoutMs, CallInterrupt* interrupt);
    void watchLoop();
    // Under m_mutex: a packet that came, given to whom it belongs.
    void dispatch(std::span<const std::uint8_t> packet);
    // Under m_mutex: the sink gives its wait back, and an await under way ends.
    void withdraw(Watcher& watcher, std::unique_lock<std::mutex>& lock);
    void stopWatcher(std::unique_lock<std::mutex>& lock);

    libusb_device_handle* m_handle;
    libusb_context* m_context;
    std::uint8_t m_endpoint;
    // The one transfer's buffer: whoever reads the endpoint has it (m_reading).
    std::vector<std::uint8_t> m_packet;

    std::mutex m_watchTurn; // watch and unwatch take turns, the watcher's start and stop whole
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Only the watcher waits here, so the wake-ups of a request's await do not also wake it.
    std::condition_variable m_watcherTurn;
    bool m_reading = false;       // a transfer is in flight on the endpoint
    std::vector<Watcher> m_sinks; // under m_mutex
    int m_awaiting = 0;           // awaits under way, which the watcher leaves the endpoint to
    std::optional<std::uint8_t> m_requestStatus;
    std::deque<std::vector<std::uint8_t>> m_answers; // packets that are no request, in order
    bool m_watcherRunning = false;
    CallInterrupt* m_watchTransfer = nullptr; // the watcher's, while out: a stop or await ends it
    std::thread m_watcher;
};

} // namespace usbtmc
