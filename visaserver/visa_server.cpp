// Resource manager, search, open and close.
#include "visa_server.h"

#include "call_log.h"
#include "interface_words.h"
#include "resource_names.h"
#include "session_attributes.h"

#include <algorithm>
#include <functional>
#include <future>
#include <iterator>

VisaServer::VisaServer(std::vector<std::unique_ptr<Transport>> transports, LogVariable logVariable,
                       AliasSource aliases)
    : m_transports(std::move(transports)), m_logVariable(logVariable), m_aliases(std::move(aliases))
{
}

VisaServer::VisaServer(std::unique_ptr<Transport> transport, LogVariable logVariable)
    : m_logVariable(logVariable)
{
    m_transports.push_back(std::move(transport));
}

ManagerBus* VisaServer::busFor(const ResourceManager& manager, const ParsedResourceName& name)
{
    for (const std::unique_ptr<ManagerBus>& entry : manager.buses) {
        if (entry->transport->owns(name)) {
            return entry.get();
        }
    }
    return nullptr;
}

std::vector<std::string> VisaServer::search(const ResourceManager& manager,
                                            std::string_view expression)
{
    // Only the buses whose names the expression can match are asked, each under its own
    // lock, outside the server's; several at once, so that a slow bus costs the search its own
    // time, not the sum, and holds up no other bus's search or open.
    const std::string_view prefix = literalPrefix(expression);
    std::vector<ManagerBus*> asked;
    for (const std::unique_ptr<ManagerBus>& entry : manager.buses) {
        if (entry->transport->mayList(prefix)) {
            asked.push_back(entry.get());
        }
    }
    const auto matching = [expression](ManagerBus& entry) {
        std::vector<std::string> names;
        const std::lock_guard<std::mutex> held(entry.mutex);
        for (std::string& name : entry.bus->resourceNames()) {
            if (matchesExpression(expression, name)) {
                names.push_back(std::move(name));
            }
        }
        return names;
    };
    if (asked.empty()) {
        return {};
    }
    std::vector<std::future<std::vector<std::string>>> others;
    others.reserve(asked.size() - 1);
    for (std::size_t i = 1; i < asked.size(); ++i) {
        others.push_back(std::async(std::launch::async, matching, std::ref(*asked[i])));
    }
    // In the transports' order, whichever finishes first.
    std::vector<std::string> matches = matching(*asked.front());
    for (std::future<std::vector<std::string>>& other : others) {
        std::vector<std::string> names = other.get();
        matches.insert(matches.end(), std::make_move_iterator(names.begin()),
                       std::make_move_iterator(names.end()));
    }
    return matches;
}

ViStatus VisaServer::openDefaultRM(ViPSession out)
{
    CallLogLine line(m_logVariable, operationName(Operation::OpenDefaultRM));
    ViStatus status = VI_SUCCESS;
    ViSession handle = VI_NULL;
    InjectedStatus injected;
    auto manager = std::make_shared<ResourceManager>();
    if (out == nullptr) {
        status = VI_ERROR_INV_PARAMETER;
    } else if (m_aliases) {
        manager->aliases = m_aliases(); // read once here, so an edit applies to the next manager
    }
    // A bus per transport; one that cannot start fails the manager.
    for (std::size_t i = 0; i < m_transports.size() && !viFailed(status); ++i) {
        OpenedBus opened = m_transports[i]->openBus();
        if (viFailed(opened.status) || status == VI_SUCCESS) {
            status = opened.status;
        }
        if (!viFailed(opened.status)) {
            auto entry = std::make_unique<ManagerBus>();
            entry->transport = m_transports[i].get();
            entry->bus = std::move(opened.bus);
            manager->buses.push_back(std::move(entry));
        }
    }
    if (!viFailed(status) &&
        (injected = manager->injectedFault(Operation::OpenDefaultRM)).stopsCall()) {
        status = *injected.status;
    } else if (!viFailed(status)) {
        const Held held(m_mutex);
        handle = m_handles.addManager(std::move(manager));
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
            injected = manager->injectedFault(Operation::FindRsrc);
        }
    }
    if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if (injected.stopsCall()) {
        status = *injected.status;
    } else if (expression == nullptr) {
        status = VI_ERROR_INV_EXPR;
    } else if ((status = checkExpression(expression)) == VI_SUCCESS) {
        matches = search(*manager, expression);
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
    } else if ((injected = m_handles.owner(list)->injectedFault(Operation::FindNext)).stopsCall()) {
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
            injected = manager->injectedFault(Operation::Open);
        }
    }
    const ViAccessMode lockType = mode & (VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK);
    // Dropped after the server's lock, since closing a connection may talk to its device.
    std::vector<std::shared_ptr<InstrumentSession>> ended;
    ManagerBus* entry = nullptr;
    std::string opening = name != nullptr ? name : ""; // the name the bus is asked to open
    if (out == nullptr) {
        status = VI_ERROR_INV_PARAMETER;
    } else if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if (injected.stopsCall()) {
        status = *injected.status;
    } else if ((mode & ~(VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK | VI_LOAD_CONFIG)) != 0 ||
               lockType == (VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK)) {
        status = VI_ERROR_INV_ACC_MODE;
    } else if (name == nullptr) {
        status = VI_ERROR_INV_RSRC_NAME;
    } else if (const ViStatus named = checkResourceName(name, manager->nameAliases());
               named != VI_SUCCESS) {
        status = named; // no name, or an alias that is not configured
    } else if (const ParsedResourceName parsed = parseResourceName(name, manager->nameAliases());
               (entry = busFor(*manager, parsed)) == nullptr) {
        status = VI_ERROR_RSRC_NFOUND; // well-formed, but of a bus no transport serves
    } else {
        // A bus is given the name an alias stands for, never the alias.
        if (parsed.alias == std::string_view(name)) {
            opening = parsed.expanded;
        }
        OpenedConnection opened;
        {
            // Only this bus's searches and opens wait for it.
            const std::lock_guard<std::mutex> bus(entry->mutex);
            opened = entry->bus->open(opening, waitTime(openTimeout));
        }
        status = opened.status;
        if (!viFailed(status)) {
            auto added = std::make_shared<InstrumentSession>();
            added->bus = entry->bus;
            added->connection = std::move(opened.connection);
            added->description = added->connection->describe();
            if (added->description.resourceName.empty()) {
                added->description.resourceName = opening;
            }
            added->settings.timeout = opened.timeout;
            tellTermination(*added);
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
    std::shared_ptr<ResourceManager> endedManager; // its buses are freed outside the lock too
    {
        const Held held(m_mutex);
        if (object == VI_NULL) {
            status = VI_WARN_NULL_OBJECT;
        } else if (ResourceManager* manager = m_handles.owner(object); manager == nullptr) {
            status = VI_ERROR_INV_OBJECT;
        } else if ((injected = manager->injectedFault(Operation::Close)).stopsCall()) {
            status = *injected.status;
        } else {
            m_handles.close(object, ended, &endedManager);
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
    endedManager.reset();
    status = injected.after(status);
    line.write(status);
    return status;
}
