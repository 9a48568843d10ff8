// One session's events (service requests and I/O completions): the queue viWaitOnEvent takes
// from, and the handlers, which run on a thread of their own so that none runs under a lock
// another call needs. Each type is enabled and handled on its own; the queue is shared.
#pragma once

#include "io_completion.h"
#include "transport.h"
#include "visa_extended_api.h"

#include <array>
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
    // One event as raised; a completion's attributes ride with it.
    struct Event {
        ViEventType type = 0;
        IoCompletion completion;
    };
    // Runs the handlers for one event (the server makes and closes the event's context).
    using Deliver = std::function<void(const Event&, const std::vector<Handler>&)>;

    SessionEvents(std::size_t maxQueueLength, Deliver deliver);
    ~SessionEvents();
    SessionEvents(const SessionEvents&) = delete;
    SessionEvents& operator=(const SessionEvents&) = delete;

    // The types a session raises; the others are refused before they get here.
    static bool raised(ViEventType type)
    {
        return type == VI_EVENT_SERVICE_REQ || type == VI_EVENT_IO_COMPLETION;
    }

    void serviceRequested() override;
    void waitHere(ServiceRequestWait* wait) override;
    // An I/O completion (or any other raised type), queued or handed to the handlers as its
    // type is enabled; dropped when it is not.
    void raise(const Event& event);

    // Enabling and disabling take turns here, so that whether the instrument is watched
    // follows the mechanisms; never held while a handler runs.
    std::mutex control;
    bool watching = false; // the instrument tells this of its requests; under control

    // Each returns the standard's status for the call; mechanisms are checked by the caller.
    // disable and discard also take VI_ALL_ENABLED_EVENTS.
    ViStatus enable(ViEventType type, ViUInt16 mechanism);
    ViStatus disable(ViEventType type, ViUInt16 mechanism);
    ViStatus discard(ViEventType type, ViUInt16 mechanism);
    ViStatus install(ViEventType type, Handler handler);
    ViStatus uninstall(ViEventType type, Handler handler); // VI_ANY_HNDLR: every handler
    // A new length for the queue; false once anything was enabled, when it is fixed.
    bool resize(std::size_t maxQueueLength);
    // Whether any mechanism is on for service requests, so the instrument must be watched.
    bool watched() const;
    // Whether any mechanism is on for the type.
    bool enabled(ViEventType type) const;

    struct Waited {
        ViStatus status = VI_SUCCESS;
        ViEventType type = 0;
        IoCompletion completion;
    };
    // The next event of the type (VI_ALL_ENABLED_EVENTS: of any type) in the queue.
    Waited wait(ViEventType type, std::chrono::milliseconds timeout);

    // Ends every wait (VI_ERROR_INV_OBJECT) and stops the handlers; after it returns none runs
    // any more, unless it was called from a handler (that one finishes).
    void close();

  private:
    enum class HandlerState { Off, On, Suspended };
    struct TypeState {
        bool queueOn = false;
        HandlerState handlerState = HandlerState::Off;
        std::vector<Handler> handlers;
    };
    static std::size_t slot(ViEventType type) { return type == VI_EVENT_SERVICE_REQ ? 0 : 1; }
    TypeState& state(ViEventType type) { return m_types[slot(type)]; }
    const TypeState& state(ViEventType type) const { return m_types[slot(type)]; }
    // The slots a type given to disable or discard names.
    std::vector<std::size_t> slots(ViEventType type) const;
    bool anyQueueOn() const;
    bool anyHandlerOn() const;
    void dispatch();
    void wakeDirectWaiter();

    const Deliver m_deliver;
    mutable std::mutex m_mutex;
    std::size_t m_maxQueueLength;
    bool m_enabledOnce = false;
    std::condition_variable m_changed;
    std::array<TypeState, 2> m_types;
    std::deque<Event> m_queue;   // for viWaitOnEvent
    std::deque<Event> m_pending; // for the handlers
    bool m_lost = false;         // the queue was full when an event came
    bool m_closed = false;
    // The transport's own place to wait for service requests, if it has one; one waiter at a
    // time waits there, the others on m_changed.
    ServiceRequestWait* m_direct = nullptr;
    bool m_directWaiting = false;
    std::thread m_dispatcher; // started with the first handler enabled
};
