// The simulated instruments behind the VISA core: each resource manager gets its own copy of
// the configured world, with its own answer queues and fault counts.
#pragma once

#include "fault_plan.h"
#include "sim_config.h"
#include "sim_instrument.h"
#include "transport.h"
#include "visa_extended_api.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class SimBus : public Bus {
  public:
    explicit SimBus(SimConfig config);

    std::vector<std::string> resourceNames() override;
    OpenedConnection open(std::string_view name, std::chrono::milliseconds timeout) override;
    InjectedStatus injectedFault(Operation operation) override
    {
        return m_faults.countCall(operation);
    }
    ReadQuirks readQuirks() const override { return m_config.quirks; }

  private:
    SimConfig m_config;
    FaultPlan m_faults;
    std::vector<std::unique_ptr<SimInstrument>> m_instruments; // not movable: threads use them
    // Index into m_instruments by canonical resource name, so opening stays fast with many.
    std::map<std::string, std::size_t> m_instrumentByName;
};

// Reads the configuration afresh for every resource manager. A USB-shaped bus that serves
// whatever names its configuration gives, so it is asked of every name and every search.
class SimTransport : public Transport {
  public:
    ViUInt16 interfaceType() const override { return VI_INTF_USB; }
    bool owns(const ParsedResourceName&) const override { return true; }
    bool mayList(std::string_view) const override { return true; }
    OpenedBus openBus() override;
};
