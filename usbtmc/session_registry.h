// The handles the backend gives out: resource managers, the instrument sessions and find lists
// each one opened, so that closing a resource manager ends them all.
#pragma once

#include "usbtmc_instrument.h"
#include "visa_types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct libusb_context;

namespace usbtmc {

struct ResourceManager {
    libusb_context* context = nullptr; // none where the machine has no USB bus
    std::vector<ViObject> children;    // instrument sessions and find lists, in opening order
};

struct InstrumentSession {
    ViSession resourceManager = VI_NULL;
    std::unique_ptr<UsbtmcInstrument> instrument;
};

struct FindList {
    ViSession resourceManager = VI_NULL;
    std::vector<std::string> names; // every match; names[next] is viFindNext's next answer
    std::size_t next = 0;
};

class SessionRegistry {
  public:
    ~SessionRegistry();

    ViSession addResourceManager(libusb_context* context);
    ViSession addInstrument(ViSession resourceManager, std::unique_ptr<UsbtmcInstrument> device);
    // The names of every match; viFindNext hands out the second one first.
    ViFindList addFindList(ViSession resourceManager, std::vector<std::string> names);

    ResourceManager* resourceManager(ViObject handle);
    InstrumentSession* instrument(ViObject handle);
    FindList* findList(ViObject handle);

    // Closes one handle; a resource manager takes its children with it. False if unknown.
    bool close(ViObject handle);

  private:
    ViObject newHandle();
    void forget(ViSession resourceManager, ViObject child);

    ViObject m_lastHandle = VI_NULL;
    std::map<ViObject, ResourceManager> m_resourceManagers;
    std::map<ViObject, InstrumentSession> m_instruments;
    std::map<ViObject, FindList> m_findLists;
};

} // namespace usbtmc
