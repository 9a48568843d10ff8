/*
 * Keeps a session's events in two lists under one mutex: m_queue, which wait takes from, and
 * m_pending, which a dispatcher thread hands to the handlers. raise puts an event on either, both
 * or neither, as its type is enabled, then wakes the waiters and the dispatcher through m_changed,
 * which they share. A wait that takes service requests may instead sleep in the transport's own
 * place, m_direct, and has to be woken there as well. enable starts the dispatcher when handlers
 * first come on, and close ends it along with the waits; nothing can be enabled after that.
 */
#include "session_events.h"

#include <algorithm>

namespace {

SessionEvents::Waited failed(ViStatus status)
{
    SessionEvents::Waited waited;
    waited.status = status;
    return waited;
}

} // namespace

SessionEvents::SessionEvents(std::size_t maxQueueLength, Deliver deliver)
    : m_deliver(std::move(deliver)), m_maxQueueLength(maxQueueLength)
{
}

// A running dispatcher holds a shared_ptr to this object, so once one has started the destructor
// is not reached until close has been called. It may then run on the dispatcher's own thread; the
// close below finds no thread left to join.
SessionEvents::~SessionEvents()
{
    close();
}

void SessionEvents::serviceRequested()
{
    raise({VI_EVENT_SERVICE_REQ, {}});
}

void SessionEvents::raise(const Event& event)
{
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_closed) {
            return;
        }
        const TypeState& type = state(event.type);
        // Events that come while the queue is full are lost, and the next wait says so.
        if (type.queueOn) {
            if (m_queue.size() < m_maxQueueLength) {
                m_queue.push_back(event);
            } else {
                m_lost = true;
            }
            // A service request needs no wake here, because await returns by itself once its sink
            // has been told.
            if (event.type != VI_EVENT_SERVICE_REQ) {
                wakeDirectWaiter(); // a wait for every event may be at the transport's
            }
        }
        // Suspended handlers still collect events, up to the same length as the queue. What comes
        // beyond that is dropped without setting m_lost, which speaks for m_queue alone.
        if (type.handlerState != HandlerState::Off && m_pending.size() < m_maxQueueLength) {
            m_pending.push_back(event);
        }
    }
    m_changed.notify_all();
}

void SessionEvents::waitHere(ServiceRequestWait* wait)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_direct = wait;
}

void SessionEvents::wakeDirectWaiter()
{
    // Under m_mutex, which the transport takes to withdraw its wait.
    if (m_directWaiting && m_direct != nullptr) {
        // wake also ends the next await when none is under way, so a waiter that has released
        // m_mutex but not yet reached await does not miss it.
        m_direct->wake();
    }
}

bool SessionEvents::resize(std::size_t maxQueueLength)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    // Disabling does not reset this, so the length stays fixed from the first successful enable
    // on.
    if (m_enabledOnce) {
        return false;
    }
    m_maxQueueLength = maxQueueLength;
    return true;
}

bool SessionEvents::watched() const
{
    return enabled(VI_EVENT_SERVICE_REQ);
}

bool SessionEvents::enabled(ViEventType type) const
{
    const std::lock_guard<std::mutex> held(m_mutex);
    const TypeState& of = state(type);
    return of.queueOn || of.handlerState != HandlerState::Off;
}

// slot() puts every type but service requests in slot 1, so VI_ALL_ENABLED_EVENTS has to be spread
// over both slots here or it would miss slot 0.
std::vector<std::size_t> SessionEvents::slots(ViEventType type) const
{
    if (type == VI_ALL_ENABLED_EVENTS) {
        return {0, 1};
    }
    return {slot(type)};
}

// The caller holds m_mutex; it is not recursive, so taking it here would deadlock.
bool SessionEvents::anyQueueOn() const
{
    return std::any_of(m_types.begin(), m_types.end(),
                       [](const TypeState& type) { return type.queueOn; });
}

bool SessionEvents::anyHandlerOn() const
{
    return std::any_of(m_types.begin(), m_types.end(), [](const TypeState& type) {
        return type.handlerState != HandlerState::Off;
    });
}

ViStatus SessionEvents::enable(ViEventType type, ViUInt16 mechanism)
{
    ViStatus status = VI_SUCCESS_EVENT_EN;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_closed) {
            return VI_ERROR_INV_OBJECT;
        }
        TypeState& of = state(type);
        const bool handlers = (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0;
        // Refused before anything changes: a call for queue and handlers together with no handler
        // installed leaves the queue off too, and resize still allowed.
        if (handlers && of.handlers.empty()) {
            return VI_ERROR_HNDLR_NINSTALLED;
        }
        m_enabledOnce = true;
        if ((mechanism & VI_QUEUE) != 0 && !of.queueOn) {
            of.queueOn = true;
            status = VI_SUCCESS;
        }
        // VI_HNDLR wins when both handler mechanisms are given, and a call for the queue alone
        // keeps the handlers' state. The status is VI_SUCCESS if either mechanism changed: with
        // the queue already on, VI_QUEUE | VI_HNDLR still gives it when the handlers come on.
        const HandlerState wanted = (mechanism & VI_HNDLR) != 0 ? HandlerState::On
                                    : handlers                  ? HandlerState::Suspended
                                                                : of.handlerState;
        if (wanted != of.handlerState) {
            of.handlerState = wanted;
            status = VI_SUCCESS;
        }
        if (anyHandlerOn() && !m_dispatcher.joinable()) {
            // The thread keeps this alive, so a handler may close its own session.
            m_dispatcher = std::thread([self = shared_from_this()] { self->dispatch(); });
        }
    }
    m_changed.notify_all(); // suspended events go out once handlers are on again
    return status;
}

ViStatus SessionEvents::disable(ViEventType type, ViUInt16 mechanism)
{
    ViStatus status = VI_SUCCESS_EVENT_DIS;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        for (const std::size_t index : slots(type)) {
            TypeState& of = m_types[index];
            if ((mechanism & VI_QUEUE) != 0 && of.queueOn) {
                // What is queued stays until discarded or taken after re-enabling.
                of.queueOn = false;
                status = VI_SUCCESS;
            }
            if ((mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0 &&
                of.handlerState != HandlerState::Off) {
                of.handlerState = HandlerState::Off;
                std::erase_if(m_pending,
                              [index](const Event& event) { return slot(event.type) == index; });
                status = VI_SUCCESS;
            }
        }
        wakeDirectWaiter();
    }
    m_changed.notify_all(); // a wait under way ends
    return status;
}

ViStatus SessionEvents::discard(ViEventType type, ViUInt16 mechanism)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    bool dropped = false;
    for (const std::size_t index : slots(type)) {
        const auto ofType = [index](const Event& event) { return slot(event.type) == index; };
        if ((mechanism & VI_QUEUE) != 0) {
            // The erase stands before the ||, since a true dropped from the first slot would
            // otherwise skip the second slot's events.
            dropped = std::erase_if(m_queue, ofType) > 0 || dropped;
            m_lost = false;
        }
        if ((mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0 &&
            m_types[index].handlerState != HandlerState::On) {
            dropped = std::erase_if(m_pending, ofType) > 0 || dropped;
        }
    }
    return dropped ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
}

ViStatus SessionEvents::install(ViEventType type, Handler handler)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    state(type).handlers.push_back(handler);
    return VI_SUCCESS;
}

ViStatus SessionEvents::uninstall(ViEventType type, Handler handler)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    std::vector<Handler>& handlers = state(type).handlers;
    const std::size_t before = handlers.size();
    // The user handle is ignored here. Otherwise both must match, and a pair installed twice goes
    // in one call.
    if (handler.handler == VI_ANY_HNDLR) {
        handlers.clear();
    } else {
        std::erase_if(handlers, [&](const Handler& installed) {
            return installed.handler == handler.handler &&
                   installed.userHandle == handler.userHandle;
        });
    }
    return handlers.size() < before ? VI_SUCCESS : VI_ERROR_INV_HNDLR_REF;
}

SessionEvents::Waited SessionEvents::wait(ViEventType type, std::chrono::milliseconds timeout)
{
    const bool any = type == VI_ALL_ENABLED_EVENTS;
    std::unique_lock<std::mutex> held(m_mutex);
    const auto queueOn = [&] { return any ? anyQueueOn() : state(type).queueOn; };
    if (m_closed) {
        return failed(VI_ERROR_INV_OBJECT);
    }
    if (!queueOn()) {
        return failed(VI_ERROR_NENABLED);
    }
    const auto matches = [&](const Event& event) { return any || event.type == type; };
    const auto next = [&] { return std::find_if(m_queue.begin(), m_queue.end(), matches); };
    const auto ready = [&] { return m_closed || !queueOn() || next() != m_queue.end(); };
    // Only a wait that takes service requests waits where they land.
    const bool direct = any || type == VI_EVENT_SERVICE_REQ;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (bool first = true; !ready(); first = false) {
        // The time left is read only when still waiting: a request's wake-up reads no clock.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The first pass is let through even with a zero time-out, so that a poll still asks the
        // transport once.
        if (!first && left.count() <= 0) {
            return failed(VI_ERROR_TMO);
        }
        if (direct && m_direct != nullptr && !m_directWaiting &&
            state(VI_EVENT_SERVICE_REQ).queueOn) {
            // Where the request lands, so that it wakes this thread itself.
            ServiceRequestWait* at = m_direct;
            m_directWaiting = true;
            // The request arrives through raise, which needs m_mutex, so it must be free during
            // await. The pointer was copied because waitHere may change m_direct meanwhile.
            held.unlock();
            at->await(std::max(left, std::chrono::milliseconds{0}));
            held.lock();
            m_directWaiting = false;
        } else if (left.count() <= 0 || !m_changed.wait_for(held, left, ready)) {
            return failed(VI_ERROR_TMO);
        }
    }
    if (m_closed) {
        return failed(VI_ERROR_INV_OBJECT);
    }
    const auto found = next();
    if (found == m_queue.end()) {
        return failed(VI_ERROR_NENABLED); // disabled by another thread while waiting
    }
    Waited waited{VI_SUCCESS, found->type, found->completion};
    m_queue.erase(found);
    // With a length of 2 and three events raised, the third is lost: the first wait returns
    // VI_WARN_QUEUE_OVERFLOW, the second VI_SUCCESS. The warning takes precedence over
    // VI_SUCCESS_QUEUE_NEMPTY, which counts only events this wait would match.
    if (m_lost) {
        m_lost = false;
        waited.status = VI_WARN_QUEUE_OVERFLOW;
    } else if (next() != m_queue.end()) {
        waited.status = VI_SUCCESS_QUEUE_NEMPTY;
    }
    return waited;
}

void SessionEvents::close()
{
    std::thread dispatcher;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_closed = true;
        for (TypeState& type : m_types) {
            type.queueOn = false;
            type.handlerState = HandlerState::Off;
        }
        m_pending.clear();
        // Moved out under the lock, so that only one call of close gets the thread to join, and
        // joined after the lock is released, since dispatch needs m_mutex to see m_closed.
        dispatcher = std::move(m_dispatcher);
        wakeDirectWaiter();
    }
    m_changed.notify_all();
    if (dispatcher.joinable()) {
        if (dispatcher.get_id() == std::this_thread::get_id()) {
            dispatcher.detach(); // a handler closed its own session; it ends after it
        } else {
            dispatcher.join();
        }
    }
}

void SessionEvents::dispatch()
{
    std::unique_lock<std::mutex> held(m_mutex);
    const auto deliverable = [this] {
        // Takes the oldest event whose type has its handlers on, so suspended events of one type
        // do not hold up the other.
        return std::find_if(m_pending.begin(), m_pending.end(), [this](const Event& event) {
            return state(event.type).handlerState == HandlerState::On;
        });
    };
    for (;;) {
        m_changed.wait(held, [&] { return m_closed || deliverable() != m_pending.end(); });
        if (m_closed) {
            return;
        }
        const auto found = deliverable();
        const Event event = *found;
        m_pending.erase(found);
        // Copied, because the handlers run without the lock and may install or uninstall
        // meanwhile; such a change counts from the next event on.
        const std::vector<Handler> handlers = state(event.type).handlers;
        held.unlock();
        m_deliver(event, handlers);
        held.lock();
    }
}
