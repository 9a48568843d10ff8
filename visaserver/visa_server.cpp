// Resource manager, search, open and close.
#include "visa_server.h"

#include "call_log.h"
#include "resource_names.h"

#include <algorithm>

VisaServer::VisaServer(std::unique_ptr<Transport> transport, const char* logVariable)
    : m_transport(std::move(transport)), m_logVariable(logVariable)
{
}

ViStatus VisaServer::openDefaultRM(ViPSession out)
{
    CallLogLine line(m_logVariable, operationName(Operation::OpenDefaultRM));
    ViStatus status = VI_SUCCESS;
    ViSession handle = VI_NULL;
    InjectedStatus injected;
    if (out == nullptr) {
        status = VI_ERROR_INV_PARAMETER;
    } else if (OpenedBus opened = m_transport->openBus(); viFailed(opened.status)) {
        status = opened.status;
    } else if ((injected = opened.bus->countCall(Operation::OpenDefaultRM)).stopsCall()) {
        status = *injected.status;
    } else {
        status = opened.status;
        const Held held(m_mutex);
        handle = m_handles.addManager(std::move(opened.bus));
    }
    // A failed call leaves the caller's variable as it was.
    if (handle != VI_NULL) {
        *out = handle;
    }
    status = injected.after(status);
    line.number("out", handle).write(status);
    return status;
}

ViStatus VisaServer::findRsrc(ViSession session, ViConstString expression, ViPFindList list,
                              ViPUInt32 count, ViChar* descriptor)
{
    CallLogLine line(m_logVariable, operationName(Operation::FindRsrc));
    line.number("vi", session).hex("expr", expression != nullptr ? expression : "");
    ViStatus status = VI_SUCCESS;
    ViFindList handle = VI_NULL;
    std::vector<std::string> matches;
    std::string_view written;
    std::shared_ptr<ResourceManager> manager;
    InjectedStatus injected;
    {
        const Held held(m_mutex);
        manager = m_handles.manager(session);
        if (manager != nullptr) {
            injected = manager->bus->countCall(Operation::FindRsrc);
        }
    }
    if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if (injected.stopsCall()) {
        status = *injected.status;
    } else if (expression == nullptr) {
        status = VI_ERROR_INV_EXPR;
    } else if ((status = checkExpression(expression)) == VI_SUCCESS) {
        // The bus is asked outside the server's lock: a search never holds up another call.
        const std::lock_guard<std::mutex> bus(manager->busMutex);
        for (std::string& name : manager->bus->resourceNames()) {
            if (matchesExpression(expression, name)) {
                matches.push_back(std::move(name));
            }
        }
        status = matches.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
    }
    const auto found = static_cast<ViUInt32>(matches.size());
    std::string first;
    if (status == VI_SUCCESS) {
        first = matches.front();
        written = copyDescriptor(first, descriptor);
        // With no place to put it the caller cannot close it, so no list is made.
        const Held held(m_mutex);
        if (manager->closed) {
            status = VI_ERROR_INV_OBJECT; // closed by another thread while searching
        } else if (list != nullptr) {
            handle = m_handles.addFindList(session, std::move(matches));
        }
    }
    // A search that ran says so in both outputs; an injected fault stops the call before it.
    if (list != nullptr && !injected.stopsCall()) {
        *list = handle;
    }
    if (count != nullptr) {
        *count = found;
    }
    status = injected.after(status);
    line.number("out", handle).number("count", found).hex("data", written).write(status);
    return status;
}

ViStatus VisaServer::findNext(ViFindList list, ViChar* descriptor)
{
    CallLogLine line(m_logVariable, operationName(Operation::FindNext));
    line.number("vi", list);
    ViStatus status = VI_SUCCESS;
    std::string_view written;
    const Held held(m_mutex);
    FindList* found = m_handles.findList(list);
    InjectedStatus injected;
    if (found == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = m_handles.owner(list)->bus->countCall(Operation::FindNext))
                   .stopsCall()) {
        status = *injected.status;
    } else if (found->next >= found->names.size()) {
        status = VI_ERROR_RSRC_NFOUND;
    } else {
        written = copyDescriptor(found->names[found->next++], descriptor);
    }
    status = injected.after(status);
    line.hex("data", written).write(status);
    return status;
}

ViStatus VisaServer::open(ViSession session, ViConstRsrc name, ViAccessMode mode,
                          ViUInt32 openTimeout, ViPSession out)
{
    CallLogLine line(m_logVariable, operationName(Operation::Open));
    line.number("vi", session).hex("data", name != nullptr ? name : "");
    ViStatus status = VI_SUCCESS;
    ViSession handle = VI_NULL;
    std::shared_ptr<ResourceManager> manager;
    InjectedStatus injected;
    {
        const Held held(m_mutex);
        manager = m_handles.manager(session);
        if (out != nullptr && manager != nullptr) {
            injected = manager->bus->countCall(Operation::Open);
        }
    }
    const ViAccessMode lockType = mode & (VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK);
    // Dropped after the server's lock, since closing a connection may talk to its device.
    std::vector<std::shared_ptr<InstrumentSession>> ended;
    if (out == nullptr) {
        status = VI_ERROR_INV_PARAMETER;
    } else if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if (injected.stopsCall()) {
        status = *injected.status;
    } else if ((mode & ~(VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK | VI_LOAD_CONFIG)) != 0 ||
               lockType == (VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK)) {
        status = VI_ERROR_INV_ACC_MODE;
    } else if (name == nullptr || !isResourceName(name)) {
        status = VI_ERROR_INV_RSRC_NAME;
    } else {
        OpenedConnection opened;
        {
            const std::lock_guard<std::mutex> bus(manager->busMutex);
            opened = manager->bus->open(name);
        }
        status = opened.status;
        if (!viFailed(status)) {
            auto added = std::make_shared<InstrumentSession>();
            added->bus = manager->bus;
            added->connection = std::move(opened.connection);
            added->description = added->connection->describe();
            if (added->description.resourceName.empty()) {
                added->description.resourceName = name;
            }
            added->settings.timeout = opened.timeout;
            const std::string lockKey = canonicalResourceName(added->description.resourceName);
            InstrumentSession& instrument = *added;
            Held held(m_mutex);
            if (manager->closed) {
                status = VI_ERROR_INV_OBJECT; // closed by another thread while opening
                ended.push_back(std::move(added));
            } else {
                handle = m_handles.addSession(session, std::move(added), lockKey);
            }
            // A lock asked for at open waits up to the open time-out; without it, no session.
            if (handle != VI_NULL && lockType != VI_NO_LOCK) {
                const ViStatus locked =
                    acquireLock(held, instrument, lockType, waitTime(openTimeout), nullptr);
                if (viFailed(locked)) {
                    m_handles.close(handle, ended);
                    handle = VI_NULL;
                    status = VI_ERROR_RSRC_LOCKED;
                }
            }
        }
    }
    // Written whatever the outcome, so a failed open never leaves a stale session behind.
    if (out != nullptr) {
        *out = handle;
    }
    status = injected.after(status);
    line.number("out", handle).write(status);
    return status;
}

ViStatus VisaServer::close(ViObject object)
{
    CallLogLine line(m_logVariable, operationName(Operation::Close));
    line.number("vi", object);
    ViStatus status = VI_SUCCESS;
    InjectedStatus injected;
    // A session's locks go with it (and a manager's sessions with the manager). Their
    // connections are interrupted outside the lock, so a call under way on one ends soon; each
    // is freed when the last call using it has returned.
    std::vector<std::shared_ptr<InstrumentSession>> ended;
    {
        const Held held(m_mutex);
        if (object == VI_NULL) {
            status = VI_WARN_NULL_OBJECT;
        } else if (ResourceManager* manager = m_handles.owner(object); manager == nullptr) {
            status = VI_ERROR_INV_OBJECT;
        } else if ((injected = manager->bus->countCall(Operation::Close)).stopsCall()) {
            status = *injected.status;
        } else {
            m_handles.close(object, ended);
        }
    }
    for (const std::shared_ptr<InstrumentSession>& session : ended) {
        endJobs(*session); // no job writes into its caller's memory after this returns
        // First the call under way, which may be a handler's that the handlers' stop waits for.
        session->connection->interrupt();
        if (const std::shared_ptr<SessionEvents> events = session->events) {
            {
                const std::lock_guard<std::mutex> control(events->control);
                if (events->watching) {
                    session->connection->watchServiceRequests(nullptr);
                    events->watching = false;
                }
            }
            events->close(); // ends its waits; its handlers have stopped when this returns
        }
    }
    ended.clear();
    status = injected.after(status);
    line.write(status);
    return status;
}
