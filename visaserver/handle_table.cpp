/*
 * Keeps managers, sessions, find lists and event contexts in a map for each kind, with handles
 * from one shared counter, so a handle names at most one object. A child records its manager's
 * handle and the manager lists its children; close() keeps the two in step. Sessions with the same
 * lock key share one Resource, which the table itself holds only weakly. Nothing here takes the
 * server's lock.
 */
#include "handle_table.h"

#include <algorithm>

HandleTable::~HandleTable()
{
    // Keeps the sessions alive until the loop is done; they are then released before the maps are
    // destroyed. Each close() erases its manager, so begin() moves on to the next.
    std::vector<std::shared_ptr<InstrumentSession>> ended;
    while (!m_managers.empty()) {
        close(m_managers.begin()->first, ended);
    }
}

bool HandleTable::isOpen(ViObject handle) const
{
    return m_managers.contains(handle) || m_sessions.contains(handle) ||
           m_findLists.contains(handle) || m_eventContexts.contains(handle);
}

ViObject HandleTable::newHandle()
{
    // Counting on, a handle comes back only after four billion others; even then never one
    // still open, nor a small number.
    do {
        ++m_lastHandle;
        // The first handle is 0x1001, one past the starting value. After 0xFFFFFFFF the counter
        // wraps to 0 and is lifted to 0x1001 again.
        if (m_lastHandle < kFirstHandle) {
            m_lastHandle = kFirstHandle;
        }
    } while (isOpen(m_lastHandle));
    return m_lastHandle;
}

void HandleTable::adopt(ViSession manager, ViObject child)
{
    if (const auto found = m_managers.find(manager); found != m_managers.end()) {
        found->second->children.push_back(child);
    }
}

ViSession HandleTable::addManager(std::shared_ptr<ResourceManager> manager)
{
    const ViSession handle = newHandle();
    m_managers.emplace(handle, std::move(manager));
    return handle;
}

ViSession HandleTable::addSession(ViSession manager, std::shared_ptr<InstrumentSession> session,
                                  const std::string& lockKey)
{
    std::weak_ptr<Resource>& known = m_resources[lockKey];
    // A new key's empty entry and one whose sessions are gone both give null here, and both get a
    // fresh Resource with no locks held.
    session->resource = known.lock();
    if (!session->resource) {
        session->resource = std::make_shared<Resource>();
        known = session->resource;
    }
    // Set before the session is moved into the map.
    session->manager = manager;
    const ViSession handle = newHandle();
    m_sessions.emplace(handle, std::move(session));
    adopt(manager, handle);
    return handle;
}

ViFindList HandleTable::addFindList(ViSession manager, std::vector<std::string> names)
{
    const ViFindList handle = newHandle();
    m_findLists.emplace(handle, FindList{manager, std::move(names), 1});
    adopt(manager, handle);
    return handle;
}

ViEvent HandleTable::addEventContext(ViSession manager, ViEventType type,
                                     const IoCompletion& completion)
{
    const ViEvent handle = newHandle();
    m_eventContexts.emplace(handle, EventContext{manager, type, completion});
    adopt(manager, handle);
    return handle;
}

// Points into the map: adding other contexts leaves it valid, closing this one does not.
const EventContext* HandleTable::eventContext(ViObject handle) const
{
    const auto found = m_eventContexts.find(handle);
    return found == m_eventContexts.end() ? nullptr : &found->second;
}

std::shared_ptr<ResourceManager> HandleTable::manager(ViObject handle) const
{
    const auto found = m_managers.find(handle);
    return found == m_managers.end() ? nullptr : found->second;
}

// A bare pointer, good only while the session stays in the table; sharedSession() is for use
// beyond that.
InstrumentSession* HandleTable::session(ViObject handle) const
{
    const auto found = m_sessions.find(handle);
    return found == m_sessions.end() ? nullptr : found->second.get();
}

std::shared_ptr<InstrumentSession> HandleTable::sharedSession(ViObject handle) const
{
    const auto found = m_sessions.find(handle);
    return found == m_sessions.end() ? nullptr : found->second;
}

FindList* HandleTable::findList(ViObject handle)
{
    const auto found = m_findLists.find(handle);
    return found == m_findLists.end() ? nullptr : &found->second;
}

ResourceManager* HandleTable::owner(ViObject handle) const
{
    // A handle that is no child is looked up as a manager itself, so an unknown one ends in null.
    ViSession managerHandle = handle;
    if (const InstrumentSession* instrument = session(handle)) {
        managerHandle = instrument->manager;
    } else if (const auto list = m_findLists.find(handle); list != m_findLists.end()) {
        managerHandle = list->second.manager;
    } else if (const EventContext* context = eventContext(handle)) {
        managerHandle = context->manager;
    }
    const auto found = m_managers.find(managerHandle);
    return found == m_managers.end() ? nullptr : found->second.get();
}

void HandleTable::endSession(InstrumentSession& session)
{
    // Its locks go with it.
    Resource& resource = *session.resource;
    // The whole nesting goes at once: a session that locked three times needs no three unlocks.
    if (session.lock.exclusive > 0) {
        resource.exclusiveHolder = nullptr;
    }
    // A session counts once in sharedHolders however deep its own nesting. With two sharing, the
    // first to close leaves 1 and the key stands; the second clears it. One without a shared lock
    // must not count down.
    if (session.lock.shared > 0 && --resource.sharedHolders == 0) {
        resource.sharedKey.clear();
    }
    session.lock = {};
    session.closed = true;
    // Comes after the lock state and the closed flag are set, so that a woken waiter finds them
    // changed. All are woken, as several sessions may be waiting on this resource.
    resource.lockReleased.notify_all();
}

bool HandleTable::close(ViObject handle, std::vector<std::shared_ptr<InstrumentSession>>& ended,
                        std::shared_ptr<ResourceManager>* endedManager)
{
    if (const auto found = m_managers.find(handle); found != m_managers.end()) {
        ResourceManager& manager = *found->second;
        for (const ViObject child : manager.children) {
            // The list does not say what kind a child is, so each map is tried; erasing an absent
            // key does nothing.
            if (const auto session = m_sessions.find(child); session != m_sessions.end()) {
                endSession(*session->second);
                // Moved out before the erase, so the session is not destroyed here, where its
                // destructor would stop handlers and drop the connection.
                ended.push_back(std::move(session->second));
                m_sessions.erase(session);
            }
            m_findLists.erase(child);
            m_eventContexts.erase(child);
        }
        // Tells those who still hold the manager by shared pointer that its handle is gone.
        manager.closed = true;
        if (endedManager != nullptr) {
            *endedManager = std::move(found->second);
        }
        m_managers.erase(found);
        return true;
    }
    ViSession parent = VI_NULL;
    if (const auto session = m_sessions.find(handle); session != m_sessions.end()) {
        parent = session->second->manager;
        endSession(*session->second);
        ended.push_back(std::move(session->second));
        m_sessions.erase(session);
    } else if (const auto list = m_findLists.find(handle); list != m_findLists.end()) {
        parent = list->second.manager;
        m_findLists.erase(list);
    } else if (const auto context = m_eventContexts.find(handle);
               context != m_eventContexts.end()) {
        parent = context->second.manager;
        m_eventContexts.erase(context);
    } else {
        return false;
    }
    if (const auto manager = m_managers.find(parent); manager != m_managers.end()) {
        // Without this a closed child's handle would stay listed, and once given out again,
        // closing this manager could end another manager's object.
        std::erase(manager->second->children, handle);
    }
    return true;
}
