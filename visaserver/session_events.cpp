#include "session_events.h"

#include <algorithm>

SessionEvents::SessionEvents(std::size_t maxQueueLength, Deliver deliver)
    : m_deliver(std::move(deliver)), m_maxQueueLength(maxQueueLength)
{
}

SessionEvents::~SessionEvents()
{
    close();
}

void SessionEvents::serviceRequested()
{
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_closed) {
            return;
        }
        // Events that come while the queue is full are lost, and the next wait says so.
        if (m_queueOn) {
            if (m_queue.size() < m_maxQueueLength) {
                m_queue.push_back(VI_EVENT_SERVICE_REQ);
            } else {
                m_lost = true;
            }
        }
        if (m_handlerState != HandlerState::Off && m_pending.size() < m_maxQueueLength) {
            m_pending.push_back(VI_EVENT_SERVICE_REQ);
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
        m_direct->wake();
    }
}

bool SessionEvents::resize(std::size_t maxQueueLength)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    if (m_enabledOnce) {
        return false;
    }
    m_maxQueueLength = maxQueueLength;
    return true;
}

bool SessionEvents::watched() const
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return m_queueOn || m_handlerState != HandlerState::Off;
}

ViStatus SessionEvents::enable(ViUInt16 mechanism)
{
    ViStatus status = VI_SUCCESS_EVENT_EN;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_closed) {
            return VI_ERROR_INV_OBJECT;
        }
        const bool handlers = (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0;
        if (handlers && m_handlers.empty()) {
            return VI_ERROR_HNDLR_NINSTALLED;
        }
        m_enabledOnce = true;
        if ((mechanism & VI_QUEUE) != 0 && !m_queueOn) {
            m_queueOn = true;
            status = VI_SUCCESS;
        }
        const HandlerState wanted = (mechanism & VI_HNDLR) != 0 ? HandlerState::On
                                    : handlers                  ? HandlerState::Suspended
                                                                : m_handlerState;
        if (wanted != m_handlerState) {
            m_handlerState = wanted;
            status = VI_SUCCESS;
        }
        if (m_handlerState != HandlerState::Off && !m_dispatcher.joinable()) {
            // The thread keeps this alive, so a handler may close its own session.
            m_dispatcher = std::thread([self = shared_from_this()] { self->dispatch(); });
        }
    }
    m_changed.notify_all(); // suspended events go out once handlers are on again
    return status;
}

ViStatus SessionEvents::disable(ViUInt16 mechanism)
{
    ViStatus status = VI_SUCCESS_EVENT_DIS;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if ((mechanism & VI_QUEUE) != 0 && m_queueOn) {
            m_queueOn = false; // what is queued stays until discarded or taken after re-enabling
            status = VI_SUCCESS;
        }
        if ((mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0 &&
            m_handlerState != HandlerState::Off) {
            m_handlerState = HandlerState::Off;
            m_pending.clear();
            status = VI_SUCCESS;
        }
        wakeDirectWaiter();
    }
    m_changed.notify_all(); // a wait under way ends
    return status;
}

ViStatus SessionEvents::discard(ViUInt16 mechanism)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    bool dropped = false;
    if ((mechanism & VI_QUEUE) != 0) {
        dropped = !m_queue.empty();
        m_queue.clear();
        m_lost = false;
    }
    if ((mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0 && m_handlerState != HandlerState::On) {
        dropped = dropped || !m_pending.empty();
        m_pending.clear();
    }
    return dropped ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
}

ViStatus SessionEvents::install(Handler handler)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_handlers.push_back(handler);
    return VI_SUCCESS;
}

ViStatus SessionEvents::uninstall(Handler handler)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    const std::size_t before = m_handlers.size();
    if (handler.handler == VI_ANY_HNDLR) {
        m_handlers.clear();
    } else {
        std::erase_if(m_handlers, [&](const Handler& installed) {
            return installed.handler == handler.handler &&
                   installed.userHandle == handler.userHandle;
        });
    }
    return m_handlers.size() < before ? VI_SUCCESS : VI_ERROR_INV_HNDLR_REF;
}

SessionEvents::Waited SessionEvents::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> held(m_mutex);
    if (m_closed) {
        return {VI_ERROR_INV_OBJECT};
    }
    if (!m_queueOn) {
        return {VI_ERROR_NENABLED};
    }
    const auto ready = [this] { return m_closed || !m_queueOn || !m_queue.empty(); };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (bool first = true; !ready(); first = false) {
        // The time left is read only when still waiting: a request's wake-up reads no clock.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!first && left.count() <= 0) {
            return {VI_ERROR_TMO};
        }
        if (m_direct != nullptr && !m_directWaiting) {
            // Where the request lands, so that it wakes this thread itself.
            ServiceRequestWait* direct = m_direct;
            m_directWaiting = true;
            held.unlock();
            direct->await(std::max(left, std::chrono::milliseconds{0}));
            held.lock();
            m_directWaiting = false;
        } else if (left.count() <= 0 || !m_changed.wait_for(held, left, ready)) {
            return {VI_ERROR_TMO};
        }
    }
    if (m_closed) {
        return {VI_ERROR_INV_OBJECT};
    }
    if (m_queue.empty()) {
        return {VI_ERROR_NENABLED}; // disabled by another thread while waiting
    }
    Waited waited{VI_SUCCESS, m_queue.front()};
    m_queue.pop_front();
    if (m_lost) {
        m_lost = false;
        waited.status = VI_WARN_QUEUE_OVERFLOW;
    } else if (!m_queue.empty()) {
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
        m_queueOn = false;
        m_handlerState = HandlerState::Off;
        m_pending.clear();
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
    for (;;) {
        m_changed.wait(held, [this] {
            return m_closed || (m_handlerState == HandlerState::On && !m_pending.empty());
        });
        if (m_closed) {
            return;
        }
        const ViEventType type = m_pending.front();
        m_pending.pop_front();
        const std::vector<Handler> handlers = m_handlers;
        held.unlock();
        m_deliver(type, handlers);
        held.lock();
    }
}
