#include "sim_transport.h"

#include "config_file.h"
#include "resource_names.h"

#include <cstdio>
#include <thread>

namespace {

class SimConnection : public InstrumentConnection {
  public:
    explicit SimConnection(SimInstrument& instrument) : m_instrument(instrument) {}

    ViStatus write(std::string_view bytes, bool) override
    {
        m_instrument.receive(bytes);
        return VI_SUCCESS;
    }

    ReadResult read(std::size_t maxBytes) override
    {
        if (auto answer = m_instrument.takeAnswer(maxBytes)) {
            return {answer->complete ? VI_SUCCESS : VI_SUCCESS_MAX_CNT, std::move(answer->text)};
        }
        // Nothing to read: a real bus waits out the whole time-out before giving up.
        std::this_thread::sleep_for(m_instrument.timeout());
        return {VI_ERROR_TMO, {}};
    }

  private:
    SimInstrument& m_instrument; // the bus outlives every session on it
};

} // namespace

SimBus::SimBus(SimConfig config) : m_config(std::move(config)), m_faults(m_config.faults)
{
    m_instruments.reserve(m_config.instruments.size());
    for (InstrumentConfig& instrument : m_config.instruments) {
        m_instrumentByName.emplace(canonicalResourceName(instrument.resourceName),
                                   m_instruments.size());
        m_instruments.emplace_back(std::move(instrument), m_config.timeout);
    }
    m_config.instruments.clear();
}

std::vector<std::string> SimBus::resourceNames()
{
    std::vector<std::string> names;
    names.reserve(m_instruments.size());
    for (const SimInstrument& instrument : m_instruments) {
        names.push_back(instrument.config().resourceName);
    }
    return names;
}

OpenedConnection SimBus::open(std::string_view name)
{
    const auto found = m_instrumentByName.find(canonicalResourceName(name));
    if (found == m_instrumentByName.end()) {
        return {VI_ERROR_RSRC_NFOUND, nullptr};
    }
    SimInstrument& instrument = m_instruments[found->second];
    if (const auto failure = instrument.config().openFailure) {
        return {*failure, nullptr};
    }
    return {VI_SUCCESS, std::make_unique<SimConnection>(instrument)};
}

OpenedBus SimTransport::openBus()
{
    ConfigLoad load = loadConfigFromEnvironment();
    if (!load.error.empty()) {
        std::fprintf(stderr, "simulated VISA library: %s\n", load.error.c_str());
        return {VI_ERROR_SYSTEM_ERROR, nullptr};
    }
    return {VI_SUCCESS, std::make_unique<SimBus>(std::move(load.config))};
}
