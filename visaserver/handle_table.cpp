#include "handle_table.h"

#include <algorithm>

namespace {

template <typename Map> auto* find(Map& map, ViObject handle)
{
    const auto found = map.find(handle);
    return found == map.end() ? nullptr : &found->second;
}

} // namespace

HandleTable::~HandleTable()
{
    while (!m_managers.empty()) {
        close(m_managers.begin()->first);
    }
}

bool HandleTable::isOpen(ViObject handle) const
{
    return m_managers.contains(handle) || m_sessions.contains(handle) ||
           m_findLists.contains(handle);
}

ViObject HandleTable::newHandle()
{
    // Counting on, a handle comes back only after four billion others; even then never one
    // still open, nor a small number.
    do {
        ++m_lastHandle;
        if (m_lastHandle < kFirstHandle) {
            m_lastHandle = kFirstHandle;
        }
    } while (isOpen(m_lastHandle));
    return m_lastHandle;
}

void HandleTable::adopt(ViSession manager, ViObject child)
{
    if (ResourceManager* parent = find(m_managers, manager)) {
        parent->children.push_back(child);
    }
}

ViSession HandleTable::addManager(std::unique_ptr<Bus> bus)
{
    const ViSession handle = newHandle();
    m_managers.emplace(handle, ResourceManager{std::move(bus), {}});
    return handle;
}

ViSession HandleTable::addSession(ViSession manager,
                                  std::unique_ptr<InstrumentConnection> connection)
{
    const ViSession handle = newHandle();
    m_sessions.emplace(handle, InstrumentSession{manager, std::move(connection)});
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

ResourceManager* HandleTable::manager(ViObject handle)
{
    return find(m_managers, handle);
}

InstrumentSession* HandleTable::session(ViObject handle)
{
    return find(m_sessions, handle);
}

FindList* HandleTable::findList(ViObject handle)
{
    return find(m_findLists, handle);
}

ResourceManager* HandleTable::owner(ViObject handle)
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

bool HandleTable::close(ViObject handle)
{
    if (const auto found = m_managers.find(handle); found != m_managers.end()) {
        for (const ViObject child : found->second.children) {
            m_sessions.erase(child);
            m_findLists.erase(child);
        }
        m_managers.erase(found);
        return true;
    }
    ViSession parent = VI_NULL;
    if (const InstrumentSession* instrument = session(handle)) {
        parent = instrument->manager;
        m_sessions.erase(handle);
    } else if (const FindList* list = findList(handle)) {
        parent = list->manager;
        m_findLists.erase(handle);
    } else {
        return false;
    }
    if (ResourceManager* manager = find(m_managers, parent)) {
        std::erase(manager->children, handle);
    }
    return true;
}
