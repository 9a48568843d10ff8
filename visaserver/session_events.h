// One session's service requests: the queue viWaitOnEvent takes from, and the handlers, which
// run on a thread of their own so that none runs under a lock another call needs.
#pragma once

#include "transport.h"
#include "visa_extended_api.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SessionEvents final : public ServiceRequestSink,
                            public std::enable_shared_from_this<SessionEvents> {
  public:
    struct Handler {
        ViHndlr handler = nullptr;
        ViAddr userHandle = nullptr;
    };
    // Runs the handlers for one event (the server makes and closes the event's context).
    using Deliver = std::function<void(ViEventType, const std::vector<Handler>&)>;

    SessionEvents(std::size_t maxQueueLength, Deliver deliver);
    ~SessionEvents();
    SessionEvents(const SessionEvents&) = delete;
    SessionEvents& operator=(const SessionEvents&) = delete;

    void serviceRequested() override;
    void waitHere(ServiceRequestWait* wait) override;

    // Enabling and disabling take turns here, so that whether the instrument is watched
    // follows the mechanisms; never held while a handler runs.
    std::mutex control;
    bool watching = false; // the instrument tells this of its requests; under control

    // Each returns the standard's status for the call; mechanisms are checked by the caller.
    ViStatus enable(ViUInt16 mechanism);
    ViStatus disable(ViUInt16 mechanism);
    ViStatus discard(ViUInt16 mechanism);
    ViStatus install(Handler handler);
    ViStatus uninstall(Handler handler); // VI_ANY_HNDLR: every handler
    // A new length for the queue; false once anything was enabled, when it is fixed.
    bool resize(std::size_t maxQueueLength);
    // Whether any mechanism is on, so the instrument must be watched.
    bool watched() const;

    struct Waited {
        ViStatus status = VI_SUCCESS;
        ViEventType type = 0;
    };
    Waited wait(std::chrono::milliseconds timeout);

    // Ends every wait (VI_ERROR_INV_OBJECT) and stops the handlers; after it returns none runs
    // any more, unless it was called from a handler (that one finishes).
    void close();

  private:
    enum class HandlerState { Off, On, Suspended };
    void dispatch();
    void wakeDirectWaiter();

    const Deliver m_deliver;
    mutable std::mutex m_mutex;
    std::size_t m_maxQueueLength;
    bool m_enabledOnce = false;
    std::condition_variable m_changed;
    bool m_queueOn = false;
    HandlerState m_handlerState = HandlerState::Off;
    std::deque<ViEventType> m_queue;   // for viWaitOnEvent
    std::deque<ViEventType> m_pending; // for the handlers
    bool m_lost = false;               // the queue was full when a request came
    std::vector<Handler> m_handlers;
    bool m_closed = false;
    // The transport's own place to wait, if it has one; one waiter at a time waits there, the
    // others on m_changed.
    ServiceRequestWait* m_direct = nullptr;
    bool m_directWaiting = false;
    std::thread m_dispatcher; // started with the first handler enabled
};
