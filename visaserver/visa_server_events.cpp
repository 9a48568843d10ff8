// Events (service requests, I/O completions): enabling, waiting on the queue, handlers,
// disabling.
#include "visa_server.h"

#include "call_log.h"

#include <algorithm>
#include <array>

namespace {

// The types that disabling and discarding accept. Just one of them, VI_EVENT_SERVICE_REQ, can be
// enabled here. Another listed type, such as VI_EVENT_USB_INTR, gets the mild "already off" or
// "queue empty" answer, while a type outside the list gets VI_ERROR_INV_EVENT.
constexpr std::array<ViEventType, 5> kKnownEvents{VI_ALL_ENABLED_EVENTS, VI_EVENT_IO_COMPLETION,
                                                  VI_EVENT_SERVICE_REQ, VI_EVENT_EXCEPTION,
                                                  VI_EVENT_USB_INTR};
// The mechanism bits that mean something here. VI_ALL_MECH has further bits set, so it fails a
// plain mask test and events() lets it through by name.
constexpr ViUInt16 kMechanisms = VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR;

bool known(ViEventType type)
{
    return std::find(kKnownEvents.begin(), kKnownEvents.end(), type) != kKnownEvents.end();
}

// What viEnableEvent takes: the queue and one way of handling, not both ways at once.
bool enablesMechanism(ViUInt16 mechanism)
{
    // VI_QUEUE | VI_HNDLR passes. VI_HNDLR | VI_SUSPEND_HNDLR fails the last test, zero fails the
    // first, and VI_ALL_MECH fails the second because of its extra bits.
    return mechanism != 0 && (mechanism & ~kMechanisms) == 0 &&
           (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != (VI_HNDLR | VI_SUSPEND_HNDLR);
}

} // namespace

VisaServer::EventsTarget VisaServer::sessionEvents(ViSession session, ViEventType type,
                                                   Operation operation, bool make)
{
    EventsTarget result;
    const Held held(m_mutex);
    result.target = instrumentSession(held, session, operation);
    Target& target = result.target;
    if (target.status != VI_SUCCESS) {
        return result;
    }
    if (!SessionEvents::raised(type) &&
        (type != VI_ALL_ENABLED_EVENTS || operation != Operation::WaitOnEvent)) {
        // Only these are raised; the other types, and every enabled event at once, are for
        // disabling and discarding.
        target.status = VI_ERROR_INV_EVENT;
    } else if (type == VI_EVENT_SERVICE_REQ &&
               !target.session->description.capabilities.serviceRequests) {
        target.status = VI_ERROR_NSUP_OPER;
    } else if (!target.session->events && make) {
        target.session->events = std::make_shared<SessionEvents>(
            target.session->settings.maxQueueLength,
            [this, session](const SessionEvents::Event& raised,
                            const std::vector<SessionEvents::Handler>& to) {
                deliver(session, raised, to);
            });
    }
    result.events = target.session->events;
    return result;
}

ViStatus VisaServer::watchFollows(InstrumentSession& session, SessionEvents& events,
                                  ViStatus status)
{
    // Under events.control: the instrument is watched exactly while a mechanism is on.
    const bool wanted = events.watched() && !session.closed;
    if (wanted == events.watching) {
        return status;
    }
    const ViStatus watched = session.connection->watchServiceRequests(wanted ? &events : nullptr);
    if (wanted && viFailed(watched)) {
        events.disable(VI_EVENT_SERVICE_REQ, VI_ALL_MECH);
        return watched;
    }
    events.watching = wanted;
    return status;
}

void VisaServer::deliver(ViSession session, const SessionEvents::Event& event,
                         const std::vector<SessionEvents::Handler>& handlers)
{
    ViEvent context = VI_NULL;
    {
        const Held held(m_mutex);
        const InstrumentSession* instrument = m_handles.session(session);
        if (instrument == nullptr) {
            return;
        }
        context = m_handles.addEventContext(instrument->manager, event.type, event.completion);
    }
    // No lock of the server's is held: a handler may call any operation, even viClose.
    for (const SessionEvents::Handler& handler : handlers) {
        handler.handler(session, event.type, context, handler.userHandle);
    }
    std::vector<std::shared_ptr<InstrumentSession>> none;
    const Held held(m_mutex);
    m_handles.close(context, none);
}

ViStatus VisaServer::enableEvent(ViSession session, ViEventType type, ViUInt16 mechanism,
                                 ViEventFilter context)
{
    CallLogLine line(m_logVariable, operationName(Operation::EnableEvent));
    line.number("vi", session).number("event", type).number("mechanism", mechanism);
    const bool valid = enablesMechanism(mechanism) && context == VI_NULL;
    EventsTarget found = sessionEvents(session, type, Operation::EnableEvent, valid);
    Target& target = found.target;
    if (target.status == VI_SUCCESS && !enablesMechanism(mechanism)) {
        target.status = VI_ERROR_INV_MECH;
    } else if (target.status == VI_SUCCESS && context != VI_NULL) {
        target.status = VI_ERROR_INV_CONTEXT;
    } else if (target.status == VI_SUCCESS) {
        const std::lock_guard<std::mutex> control(found.events->control);
        target.status =
            watchFollows(*target.session, *found.events, found.events->enable(type, mechanism));
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

ViStatus VisaServer::disableEvent(ViSession session, ViEventType type, ViUInt16 mechanism)
{
    return events(session, type, mechanism, Operation::DisableEvent);
}

ViStatus VisaServer::discardEvents(ViSession session, ViEventType type, ViUInt16 mechanism)
{
    return events(session, type, mechanism, Operation::DiscardEvents);
}

ViStatus VisaServer::events(ViSession session, ViEventType type, ViUInt16 mechanism,
                            Operation operation)
{
    const bool discard = operation == Operation::DiscardEvents;
    CallLogLine line(m_logVariable, operationName(operation));
    line.number("vi", session).number("event", type).number("mechanism", mechanism);
    Target target;
    std::shared_ptr<SessionEvents> events;
    {
        const Held held(m_mutex);
        target = instrumentSession(held, session, operation);
        if (target.status == VI_SUCCESS) {
            events = target.session->events;
        }
    }
    const bool raised = SessionEvents::raised(type) || type == VI_ALL_ENABLED_EVENTS;
    if (target.status == VI_SUCCESS && !known(type)) {
        target.status = VI_ERROR_INV_EVENT;
    } else if (target.status == VI_SUCCESS && mechanism != VI_ALL_MECH &&
               (mechanism == 0 || (mechanism & ~kMechanisms) != 0)) {
        target.status = VI_ERROR_INV_MECH;
    } else if (target.status == VI_SUCCESS && events && raised) {
        const std::lock_guard<std::mutex> control(events->control);
        target.status =
            discard ? events->discard(type, mechanism)
                    : watchFollows(*target.session, *events, events->disable(type, mechanism));
    } else if (target.status == VI_SUCCESS) {
        // Never enabled: already off, its queue empty, as the standard's codes say.
        target.status = discard ? VI_SUCCESS_QUEUE_EMPTY : VI_SUCCESS_EVENT_DIS;
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

ViStatus VisaServer::waitOnEvent(ViSession session, ViEventType inType, ViUInt32 timeout,
                                 ViPEventType outType, ViPEvent outContext)
{
    CallLogLine line(m_logVariable, operationName(Operation::WaitOnEvent));
    line.number("vi", session).number("event", inType).number("timeout", timeout);
    EventsTarget found = sessionEvents(session, inType, Operation::WaitOnEvent, false);
    Target& target = found.target;
    SessionEvents::Waited waited;
    ViEvent context = VI_NULL;
    if (target.status == VI_SUCCESS && !found.events) {
        target.status = VI_ERROR_NENABLED;
    } else if (target.status == VI_SUCCESS) {
        // Waits holding nothing of the server's: any other call goes on meanwhile.
        waited = found.events->wait(inType, waitTime(timeout));
        target.status = waited.status;
    }
    if (!viFailed(target.status)) {
        if (outContext != nullptr) {
            const Held held(m_mutex);
            if (target.session->closed) {
                target.status = VI_ERROR_INV_OBJECT;
            } else {
                context = m_handles.addEventContext(target.session->manager, waited.type,
                                                    waited.completion);
            }
        }
    }
    // Outputs written as the standard says: the event, or none after a failed wait.
    if (outType != nullptr) {
        *outType = viFailed(target.status) ? 0 : waited.type;
    }
    if (outContext != nullptr) {
        *outContext = context;
    }
    target.status = target.injected.after(target.status);
    line.number("type", viFailed(target.status) ? 0 : waited.type)
        .number("out", context)
        .write(target.status);
    return target.status;
}

ViStatus VisaServer::installHandler(ViSession session, ViEventType type, ViHndlr handler,
                                    ViAddr userHandle)
{
    CallLogLine line(m_logVariable, operationName(Operation::InstallHandler));
    line.number("vi", session).number("event", type);
    EventsTarget found =
        sessionEvents(session, type, Operation::InstallHandler, handler != nullptr);
    Target& target = found.target;
    if (target.status == VI_SUCCESS && handler == nullptr) {
        target.status = VI_ERROR_INV_HNDLR_REF;
    } else if (target.status == VI_SUCCESS) {
        target.status = found.events->install(type, {handler, userHandle});
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

ViStatus VisaServer::uninstallHandler(ViSession session, ViEventType type, ViHndlr handler,
                                      ViAddr userHandle)
{
    CallLogLine line(m_logVariable, operationName(Operation::UninstallHandler));
    line.number("vi", session).number("event", type);
    EventsTarget found = sessionEvents(session, type, Operation::UninstallHandler, false);
    Target& target = found.target;
    if (target.status == VI_SUCCESS) {
        target.status = found.events ? found.events->uninstall(type, {handler, userHandle})
                                     : VI_ERROR_INV_HNDLR_REF;
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}
