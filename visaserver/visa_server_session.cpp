// Resource names parsed, attributes, locks and status descriptions.
#include "visa_server.h"

#include "call_log.h"
#include "event_attributes.h"
#include "resource_names.h"
#include "session_attributes.h"
#include "visa_status.h"

#include <algorithm>
#include <cstring>

// Answers the VISA calls that parse resource names, take and release locks, read and set
// attributes and describe status codes. A typical call opens a log line, takes m_mutex, resolves
// the handle to a session or manager, does its work while the status is still success, releases
// the mutex and logs the status it returns. An injected status can stop a call early or, through
// after(), change its outcome at the end. Lock state is split in two: each session's own nesting
// counts, and the exclusive holder, sharer count and shared key on the resource. acquireLock and
// unlock must change both sides together under m_mutex, since lockState and lockedOut derive their
// answers from them.
std::chrono::milliseconds waitTime(ViUInt32 timeout)
{
    return timeout == VI_TMO_INFINITE ? kWaitForever : std::chrono::milliseconds(timeout);
}

ViStatus VisaServer::parseRsrc(ViSession manager, ViConstRsrc name, ViPUInt16 interfaceType,
                               ViPUInt16 board)
{
    // The three null outputs mark results this form of the call does not deliver; parse also skips
    // the bus lookup for it, because the operation is not ParseRsrcEx.
    return parse(manager, name, interfaceType, board, nullptr, nullptr, nullptr,
                 Operation::ParseRsrc);
}

ViStatus VisaServer::parseRsrcEx(ViSession manager, ViConstRsrc name, ViPUInt16 interfaceType,
                                 ViPUInt16 board, ViChar* resourceClass, ViChar* expandedName,
                                 ViChar* alias)
{
    return parse(manager, name, interfaceType, board, resourceClass, expandedName, alias,
                 Operation::ParseRsrcEx);
}

ViStatus VisaServer::parse(ViSession session, ViConstRsrc name, ViPUInt16 interfaceType,
                           ViPUInt16 board, ViChar* resourceClass, ViChar* expandedName,
                           ViChar* alias, Operation operation)
{
    const bool extended = operation == Operation::ParseRsrcEx;
    CallLogLine line(m_logVariable, operationName(operation));
    line.number("vi", session).hex("data", name != nullptr ? name : "");
    ParsedResourceName parsed;
    std::shared_ptr<ResourceManager> manager;
    InjectedStatus injected;
    {
        const Held held(m_mutex);
        manager = m_handles.manager(session);
        if (manager != nullptr) {
            injected = manager->injectedFault(operation);
        }
    }
    if (manager == nullptr) {
        parsed.status = VI_ERROR_INV_OBJECT;
    } else if (injected.stopsCall()) {
        parsed.status = *injected.status;
    } else if (interfaceType == nullptr || board == nullptr) {
        parsed.status = VI_ERROR_INV_PARAMETER;
    } else if (name == nullptr) {
        parsed.status = VI_ERROR_INV_RSRC_NAME;
    } else {
        parsed = parseResourceName(name, manager->nameAliases());
    }
    if (parsed.status == VI_SUCCESS) {
        // A name of an instrument its bus has is given back the way that bus lists it.
        ManagerBus* entry = extended ? busFor(*manager, parsed) : nullptr;
        if (entry != nullptr) {
            const std::lock_guard<std::mutex> bus(entry->mutex);
            for (const std::string& listed : entry->bus->namesAtHand()) {
                if (sameResource(parsed.expanded, listed)) {
                    parsed.expanded = listed;
                    break;
                }
            }
        }
        *interfaceType = parsed.interfaceType;
        *board = parsed.board;
        copyDescriptor(parsed.resourceClass, resourceClass);
        copyDescriptor(parsed.expanded, expandedName);
        copyDescriptor(parsed.alias, alias);
    }
    const ViStatus status = injected.after(parsed.status);
    line.number("type", parsed.interfaceType).number("board", parsed.board);
    if (extended) {
        line.hex("class", parsed.resourceClass).hex("expanded", parsed.expanded);
    }
    line.write(status);
    return status;
}

// Reports the resource's state, whichever session holds the lock. Exclusive is tested first
// because both kinds can exist at once, when a sharer has also taken the exclusive lock.
ViAccessMode VisaServer::lockState(const InstrumentSession& session)
{
    const Resource& resource = *session.resource;
    if (resource.exclusiveHolder != nullptr) {
        return VI_EXCLUSIVE_LOCK;
    }
    return resource.sharedHolders > 0 ? VI_SHARED_LOCK : VI_NO_LOCK;
}

// Example: A and B share a lock and A then takes the exclusive one. A passes on its own exclusive
// count, B is locked out although it still shares, and a third session C is locked out before and
// after.
bool VisaServer::lockedOut(const InstrumentSession& session)
{
    // The holder of an exclusive lock goes on; so do the sessions sharing a shared lock,
    // unless another session holds an exclusive one besides.
    const Resource& resource = *session.resource;
    if (session.lock.exclusive > 0) {
        return false;
    }
    if (resource.exclusiveHolder != nullptr) {
        return true;
    }
    return resource.sharedHolders > 0 && session.lock.shared == 0;
}

ViStatus VisaServer::acquireLock(Held& held, InstrumentSession& session, ViAccessMode type,
                                 std::chrono::milliseconds timeout, const char* requestedKey)
{
    LockHold& hold = session.lock;
    Resource& resource = *session.resource;
    if (type == VI_EXCLUSIVE_LOCK && hold.exclusive > 0) {
        ++hold.exclusive;
        return VI_SUCCESS_NESTED_EXCLUSIVE;
    }
    if (type == VI_SHARED_LOCK && hold.shared > 0) {
        ++hold.shared;
        return VI_SUCCESS_NESTED_SHARED;
    }
    const std::string_view wanted = requestedKey != nullptr ? requestedKey : "";
    const auto grantable = [&] {
        if (resource.exclusiveHolder != nullptr && resource.exclusiveHolder != &session) {
            return false;
        }
        const bool sharedElsewhere = resource.sharedHolders > (hold.shared > 0 ? 1u : 0u);
        if (!sharedElsewhere) {
            return true;
        }
        // One holder of a shared lock may take an exclusive one too; a shared lock is joined
        // only with its key.
        return type == VI_EXCLUSIVE_LOCK ? hold.shared > 0 : wanted == resource.sharedKey;
    };
    // Waiting lets other threads unlock; a close of this session ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!grantable()) {
        if (session.closed) {
            return VI_ERROR_ABORT;
        }
        if (resource.lockReleased.wait_until(held, deadline) == std::cv_status::timeout &&
            !grantable()) {
            return VI_ERROR_TMO;
        }
    }
    if (type == VI_EXCLUSIVE_LOCK) {
        hold.exclusive = 1;
        resource.exclusiveHolder = &session;
    } else {
        hold.shared = 1;
        if (resource.sharedHolders++ == 0) {
            resource.sharedKey = !wanted.empty() ? std::string(wanted)
                                                 : "benchtalk-lock-" + std::to_string(++m_keysMade);
        }
    }
    // A device that keeps locks of its own (for other programs on the LAN) is asked now, out
    // of the server's lock: this session holds the library's, so no session of ours races it.
    const std::string key = type == VI_SHARED_LOCK ? resource.sharedKey : std::string();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    held.unlock();
    const ViStatus device =
        session.connection->lockDevice(type, key, std::max(left, std::chrono::milliseconds(0)));
    held.lock();
    if (session.closed) {
        return VI_ERROR_ABORT; // the close has given back the library's lock already
    }
    if (viFailed(device)) {
        releaseLock(session, type);
        return device;
    }
    return VI_SUCCESS;
}

bool VisaServer::releaseLock(InstrumentSession& session, ViAccessMode type)
{
    LockHold& hold = session.lock;
    Resource& resource = *session.resource;
    bool released = false;
    if (type == VI_EXCLUSIVE_LOCK && hold.exclusive > 0) {
        released = --hold.exclusive == 0;
        if (released) {
            resource.exclusiveHolder = nullptr;
        }
    } else if (type == VI_SHARED_LOCK && hold.shared > 0) {
        released = --hold.shared == 0;
        if (released && --resource.sharedHolders == 0) {
            resource.sharedKey.clear();
        }
    }
    resource.lockReleased.notify_all();
    return released;
}

ViStatus VisaServer::lock(ViSession session, ViAccessMode type, ViUInt32 timeout,
                          ViConstKeyId requestedKey, ViChar* accessKey)
{
    CallLogLine line(m_logVariable, operationName(Operation::Lock));
    line.number("vi", session).number("type", type).number("timeout", timeout);
    Held held(m_mutex);
    Target target = instrumentSession(held, session, Operation::Lock);
    // acquireLock treats whatever is not exclusive as shared, so other types must be refused here.
    if (target.status == VI_SUCCESS && type != VI_EXCLUSIVE_LOCK && type != VI_SHARED_LOCK) {
        target.status = VI_ERROR_INV_LOCK_TYPE;
    }
    // The limit leaves room for the terminator: at most VI_FIND_BUFLEN - 1 characters pass. It
    // applies to exclusive requests too, although their key is not used.
    if (target.status == VI_SUCCESS && requestedKey != nullptr &&
        std::strlen(requestedKey) >= static_cast<std::size_t>(VI_FIND_BUFLEN)) {
        target.status = VI_ERROR_INV_ACCESS_KEY;
    }
    std::string key;
    if (target.status == VI_SUCCESS) {
        target.status = acquireLock(held, *target.session, type, waitTime(timeout),
                                    type == VI_SHARED_LOCK ? requestedKey : nullptr);
        // Testing for failure rather than for VI_SUCCESS lets a nested shared lock, which returns
        // its own success code, hand out the key as well. The key is copied while the mutex is
        // held, since the last sharer's unlock clears it.
        if (!viFailed(target.status) && type == VI_SHARED_LOCK) {
            key = target.session->resource->sharedKey;
            copyDescriptor(key, accessKey);
        }
    }
    held.unlock();
    target.status = target.injected.after(target.status);
    line.hex("key", key).write(target.status);
    return target.status;
}

ViStatus VisaServer::unlock(ViSession session)
{
    CallLogLine line(m_logVariable, operationName(Operation::Unlock));
    line.number("vi", session);
    Held held(m_mutex);
    Target target = instrumentSession(held, session, Operation::Unlock);
    ViAccessMode released = VI_NO_LOCK;
    if (target.status == VI_SUCCESS) {
        const LockHold& hold = target.session->lock;
        const ViAccessMode type = hold.exclusive > 0 ? VI_EXCLUSIVE_LOCK
                                  : hold.shared > 0  ? VI_SHARED_LOCK
                                                     : VI_NO_LOCK;
        if (type == VI_NO_LOCK) {
            target.status = VI_ERROR_SESN_NLOCKED;
        } else if (releaseLock(*target.session, type)) {
            released = type;
        }
    }
    held.unlock();
    if (released != VI_NO_LOCK) {
        target.session->connection->unlockDevice(released);
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

ViStatus VisaServer::getAttribute(ViObject object, ViAttr attribute, void* value)
{
    CallLogLine line(m_logVariable, operationName(Operation::GetAttribute));
    line.number("vi", object).number("attr", attribute);
    AttributeRead read;
    Held held(m_mutex);
    Target target = instrumentSession(held, object, Operation::GetAttribute);
    const EventContext* event = m_handles.eventContext(object);
    if (event != nullptr && value != nullptr &&
        (read = getEventAttribute(*event, attribute, value)).status == VI_SUCCESS) {
        // An event's context has its own attributes, and nothing else a session has.
        target.status = VI_SUCCESS;
        held.unlock();
        line.hex("value", read.logged).write(target.status);
        return target.status;
    }
    if (target.status == VI_ERROR_NSUP_OPER) {
        // A resource manager or find list is a live object with none of these attributes.
        target.status = VI_ERROR_NSUP_ATTR;
    }
    if (target.status == VI_SUCCESS && value == nullptr) {
        target.status = VI_ERROR_INV_PARAMETER;
    }
    if (target.status == VI_SUCCESS) {
        read = getSessionAttribute(*target.session, lockState(*target.session), attribute, value);
        target.status = read.status;
    }
    held.unlock();
    target.status = target.injected.after(target.status);
    line.hex("value", read.logged).write(target.status);
    return target.status;
}

ViStatus VisaServer::setAttribute(ViObject object, ViAttr attribute, ViAttrState value)
{
    CallLogLine line(m_logVariable, operationName(Operation::SetAttribute));
    line.number("vi", object).number("attr", attribute).number("value", value);
    Held held(m_mutex);
    Target target = instrumentSession(held, object, Operation::SetAttribute);
    // As in getAttribute, the error is turned to name the attribute, not the operation, as
    // unsupported.
    if (target.status == VI_ERROR_NSUP_OPER) {
        target.status = VI_ERROR_NSUP_ATTR;
    }
    // Every attribute a session can set is its own (local), so a lock elsewhere does not bar it.
    if (target.status == VI_SUCCESS) {
        target.status = setSessionAttribute(*target.session, attribute, value);
    }
    held.unlock();
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

ViStatus VisaServer::statusDesc(ViObject object, ViStatus status, ViChar* description)
{
    CallLogLine line(m_logVariable, operationName(Operation::StatusDesc));
    line.number("vi", object).number("code", static_cast<ViUInt32>(status));
    ViStatus outcome = VI_SUCCESS;
    InjectedStatus injected;
    std::string text;
    Held held(m_mutex);
    ResourceManager* owner = m_handles.owner(object);
    if (owner == nullptr) {
        outcome = VI_ERROR_INV_OBJECT;
    } else if ((injected = owner->injectedFault(Operation::StatusDesc)).stopsCall()) {
        outcome = *injected.status;
    } else if (description == nullptr) {
        outcome = VI_ERROR_INV_PARAMETER;
    } else if (const auto known = statusDescription(status)) {
        text = *known;
    } else {
        text = statusHex(status) + ": Unknown status code.";
        outcome = VI_WARN_UNKNOWN_STATUS;
    }
    held.unlock();
    copyDescriptor(text, description);
    outcome = injected.after(outcome);
    line.hex("data", text).write(outcome);
    return outcome;
}
