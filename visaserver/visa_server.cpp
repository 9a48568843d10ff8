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
    CallLogLine line(m_logVariable, "viOpenDefaultRM");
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
    CallLogLine line(m_logVariable, "viFindRsrc");
    line.number("vi", session).hex("expr", expression != nullptr ? expression : "");
    ViStatus status = VI_SUCCESS;
    ViFindList handle = VI_NULL;
    std::vector<std::string> matches;
    std::string_view written;
    ResourceManager* manager = m_handles.manager(session);
    InjectedStatus injected;
    if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = manager->bus->countCall(Operation::FindRsrc)).stopsCall()) {
        status = *injected.status;
    } else if (expression == nullptr) {
        status = VI_ERROR_INV_EXPR;
    } else if ((status = checkExpression(expression)) == VI_SUCCESS) {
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
        if (list != nullptr) {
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
    CallLogLine line(m_logVariable, "viFindNext");
    line.number("vi", list);
    ViStatus status = VI_SUCCESS;
    std::string_view written;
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
    CallLogLine line(m_logVariable, "viOpen");
    line.number("vi", session).hex("data", name != nullptr ? name : "");
    ViStatus status = VI_SUCCESS;
    ViSession handle = VI_NULL;
    ResourceManager* manager = m_handles.manager(session);
    InjectedStatus injected;
    const ViAccessMode lockType = mode & (VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK);
    if (out == nullptr) {
        status = VI_ERROR_INV_PARAMETER;
    } else if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = manager->bus->countCall(Operation::Open)).stopsCall()) {
        status = *injected.status;
    } else if ((mode & ~(VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK | VI_LOAD_CONFIG)) != 0 ||
               lockType == (VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK)) {
        status = VI_ERROR_INV_ACC_MODE;
    } else if (name == nullptr || !isResourceName(name)) {
        status = VI_ERROR_INV_RSRC_NAME;
    } else {
        OpenedConnection opened = manager->bus->open(name);
        status = opened.status;
        if (!viFailed(status)) {
            handle = m_handles.addSession(session, std::move(opened.connection));
            InstrumentSession& added = *m_handles.session(handle);
            added.description = added.connection->describe();
            added.settings.timeout = opened.timeout;
            if (added.description.resourceName.empty()) {
                added.description.resourceName = name;
            }
            added.lockKey = canonicalResourceName(added.description.resourceName);
            // A lock asked for at open waits up to the open time-out; without it, no session.
            if (lockType != VI_NO_LOCK) {
                const ViStatus locked =
                    acquireLock(added, lockType, waitTime(openTimeout), nullptr);
                if (viFailed(locked)) {
                    m_handles.close(handle);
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
    CallLogLine line(m_logVariable, "viClose");
    line.number("vi", object);
    ViStatus status = VI_SUCCESS;
    InjectedStatus injected;
    if (object == VI_NULL) {
        status = VI_WARN_NULL_OBJECT;
    } else if (ResourceManager* manager = m_handles.owner(object); manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = manager->bus->countCall(Operation::Close)).stopsCall()) {
        status = *injected.status;
    } else {
        // A session's locks go with it (and a manager's sessions with the manager).
        m_handles.close(object);
        m_lockReleased.notify_all();
    }
    status = injected.after(status);
    line.write(status);
    return status;
}
