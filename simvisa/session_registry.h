// Every open resource manager, instrument session and find list, by handle.
#pragma once

#include "fault_plan.h"
#include "sim_config.h"
#include "sim_instrument.h"
#include "visa_types.h"

#include <map>
#include <string>
#include <vector>

// A resource manager owns its own copy of the world: instruments, quirks and fault counts.
struct ResourceManager {
    SimConfig config;
    FaultPlan faults;
    std::vector<SimInstrument> instruments;
    // Index into instruments by lower-cased resource name, so opening stays fast with many.
    std::map<std::string, std::size_t> instrumentByName;
    std::vector<ViObject> children;
};

struct InstrumentSession {
    ViSession manager = VI_NULL;
    std::size_t instrument = 0;
};

struct FindList {
    ViSession manager = VI_NULL;
    std::vector<std::string> names;
    std::size_t next = 0;
};

class SessionRegistry {
  public:
    ViSession addManager(ResourceManager manager);
    ViSession addSession(ViSession manager, std::size_t instrument);
    ViFindList addFindList(ViSession manager, std::vector<std::string> names);

    ResourceManager* manager(ViObject handle);
    InstrumentSession* session(ViObject handle);
    FindList* findList(ViObject handle);

    // The resource manager a handle of any kind belongs to.
    ResourceManager* owner(ViObject handle);

    // Ends the object; a resource manager takes its sessions and find lists with it.
    bool close(ViObject handle);

  private:
    ViObject newHandle();
    void adopt(ViSession manager, ViObject child);

    // Handles are never reused, so a stale one is always recognised as closed.
    ViObject m_lastHandle = 0;
    std::map<ViObject, ResourceManager> m_managers;
    std::map<ViObject, InstrumentSession> m_sessions;
    std::map<ViObject, FindList> m_findLists;
};
