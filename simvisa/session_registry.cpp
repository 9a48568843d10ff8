/*
 * Hands out handles for managers, sessions and find lists from one number sequence, so a handle is
 * a key in at most one of the three maps. Each session and find list records its manager, and the
 * manager lists them as children; close keeps both directions in step.
 */
#include "session_registry.h"

#include <algorithm>

namespace {

// The pointer stays good while other entries come and go, as std::map does not move its elements,
// but not after its own entry is erased.
template <typename Map> auto* find(Map& map, ViObject handle)
{
    const auto found = map.find(handle);
    return found == map.end() ? nullptr : &found->second;
}

} // namespace

ViObject SessionRegistry::newHandle()
{
    // Numbers well apart from small indices, so a slot number passed as a session is caught.
    if (m_lastHandle == 0) {
        m_lastHandle = 0x1000;
    }
    // The first handle given out is 0x1001.
    return ++m_lastHandle;
}

void SessionRegistry::adopt(ViSession manager, ViObject child)
{
    // With an unknown manager the child is still stored but listed nowhere, so callers should pass
    // an open one.
    if (ResourceManager* parent = find(m_managers, manager)) {
        parent->children.push_back(child);
    }
}

ViSession SessionRegistry::addManager(ResourceManager manager)
{
    const ViSession handle = newHandle();
    m_managers.emplace(handle, std::move(manager));
    return handle;
}

ViSession SessionRegistry::addSession(ViSession manager, std::size_t instrument)
{
    const ViSession handle = newHandle();
    m_sessions.emplace(handle, InstrumentSession{manager, instrument});
    adopt(manager, handle);
    return handle;
}

ViFindList SessionRegistry::addFindList(ViSession manager, std::vector<std::string> names)
{
    const ViFindList handle = newHandle();
    m_findLists.emplace(handle, FindList{manager, std::move(names), 0});
    adopt(manager, handle);
    return handle;
}

ResourceManager* SessionRegistry::manager(ViObject handle)
{
    return find(m_managers, handle);
}

InstrumentSession* SessionRegistry::session(ViObject handle)
{
    return find(m_sessions, handle);
}

FindList* SessionRegistry::findList(ViObject handle)
{
    return find(m_findLists, handle);
}

// A session or find list leads to its manager by the stored handle; an unknown handle gives null.
ResourceManager* SessionRegistry::owner(ViObject handle)
{
    if (ResourceManager* itself = manager(handle)) {
        return itself;
    }
    if (const InstrumentSession* instrument = session(handle)) {
        return manager(instrument->manager);
    }
    if (const FindList* list = findList(handle)) {
        return manager(list->manager);
    }
    return nullptr;
}

bool SessionRegistry::close(ViObject handle)
{
    if (const auto found = m_managers.find(handle); found != m_managers.end()) {
        // Each child is in one of the two maps, and erasing a key from the other does nothing.
        for (const ViObject child : found->second.children) {
            m_sessions.erase(child);
            m_findLists.erase(child);
        }
        m_managers.erase(found);
        return true;
    }
    ViSession parent = VI_NULL;
    if (const InstrumentSession* instrument = session(handle)) {
        // Copied before the erase, which destroys the object that instrument points to.
        parent = instrument->manager;
        m_sessions.erase(handle);
    } else if (const FindList* list = findList(handle)) {
        parent = list->manager;
        m_findLists.erase(handle);
    } else {
        return false;
    }
    if (ResourceManager* manager = find(m_managers, parent)) {
        // Without this, the manager's list would grow with every session opened and closed.
        std::erase(manager->children, handle);
    }
    return true;
}
