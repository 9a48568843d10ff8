/*
 * Hands out handles and owns what they stand for, in three maps that share one number space. An
 * instrument session or find list sits in its own map and also in its resource manager's list of
 * children; add and close keep the two in step. The class takes no lock of its own.
 */
#include "session_registry.h"

#include <libusb.h>

#include <algorithm>

namespace usbtmc {

// close() erases the manager it is given, so each round finds a new first entry and the loop ends;
// children go with their managers.
SessionRegistry::~SessionRegistry()
{
    while (!m_resourceManagers.empty()) {
        close(m_resourceManagers.begin()->first);
    }
}

ViObject SessionRegistry::newHandle()
{
    // Once the counter wraps round, it can meet zero or a handle still open; both are passed over.
    do {
        ++m_lastHandle;
    } while (m_lastHandle == VI_NULL || m_resourceManagers.contains(m_lastHandle) ||
             m_instruments.contains(m_lastHandle) || m_findLists.contains(m_lastHandle));
    return m_lastHandle;
}

ViSession SessionRegistry::addResourceManager(libusb_context* context)
{
    const ViSession handle = newHandle();
    m_resourceManagers[handle].context = context;
    return handle;
}

ViSession SessionRegistry::addInstrument(ViSession resourceManager,
                                         std::unique_ptr<UsbtmcInstrument> device)
{
    const ViSession handle = newHandle();
    m_instruments[handle] = InstrumentSession{resourceManager, std::move(device)};
    // The manager's handle must be open: operator[] would otherwise create an empty entry under
    // it.
    m_resourceManagers[resourceManager].children.push_back(handle);
    return handle;
}

ViFindList SessionRegistry::addFindList(ViSession resourceManager, std::vector<std::string> names)
{
    const ViFindList handle = newHandle();
    // The first match went out with viFindRsrc.
    m_findLists[handle] = FindList{resourceManager, std::move(names), 1};
    m_resourceManagers[resourceManager].children.push_back(handle);
    return handle;
}

// The pointer stays good while other entries come and go, since map nodes do not move; closing
// this handle ends it.
ResourceManager* SessionRegistry::resourceManager(ViObject handle)
{
    const auto found = m_resourceManagers.find(handle);
    return found == m_resourceManagers.end() ? nullptr : &found->second;
}

InstrumentSession* SessionRegistry::instrument(ViObject handle)
{
    const auto found = m_instruments.find(handle);
    return found == m_instruments.end() ? nullptr : &found->second;
}

FindList* SessionRegistry::findList(ViObject handle)
{
    const auto found = m_findLists.find(handle);
    return found == m_findLists.end() ? nullptr : &found->second;
}

void SessionRegistry::forget(ViSession resourceManager, ViObject child)
{
    if (ResourceManager* owner = this->resourceManager(resourceManager)) {
        std::erase(owner->children, child);
    }
}

bool SessionRegistry::close(ViObject handle)
{
    if (const auto session = m_instruments.find(handle); session != m_instruments.end()) {
        // The owner is read from the entry, so this must precede the erase.
        forget(session->second.resourceManager, handle);
        m_instruments.erase(session);
        return true;
    }
    if (const auto list = m_findLists.find(handle); list != m_findLists.end()) {
        forget(list->second.resourceManager, handle);
        m_findLists.erase(list);
        return true;
    }
    const auto manager = m_resourceManagers.find(handle);
    if (manager == m_resourceManagers.end()) {
        return false;
    }
    // Every device handle goes before the context that made it.
    for (const ViObject child : manager->second.children) {
        // A child lives in one of the two maps, and the other erase does nothing. Calling close()
        // here would change the children list during the loop.
        m_instruments.erase(child);
        m_findLists.erase(child);
    }
    // A null context would make libusb_exit act on the default one.
    if (manager->second.context != nullptr) {
        libusb_exit(manager->second.context);
    }
    m_resourceManagers.erase(manager);
    return true;
}

} // namespace usbtmc
