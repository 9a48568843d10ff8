// One VISA session on a USBTMC interface that other sessions of the same resource manager may
// share: the interface can be claimed only once, so they all talk through one open device, each
// with its own time-out.
#pragma once

#include "usbtmc_connection.h"
#include "usbtmc_instrument.h"

#include <memory>

namespace usbtmc {

class UsbtmcSession : public UsbtmcConnection {
  public:
    explicit UsbtmcSession(std::shared_ptr<UsbtmcInstrument> device) : m_device(std::move(device))
    {
    }

    InstrumentDescription describe() const override { return m_device->describe(); }

    ViStatus write(std::string_view bytes, bool endOfMessage) override
    {
        return device().write(bytes, endOfMessage);
    }
    ReadResult read(std::size_t maxBytes) override { return device().read(maxBytes); }
    ViStatus clear() override { return device().clear(); }
    ViStatus readStatusByte(std::uint8_t& statusByte) override
    {
        return device().readStatusByte(statusByte);
    }
    ViStatus assertTrigger() override { return device().assertTrigger(); }
    ViStatus remote(RemoteRequest request) override { return device().remote(request); }

  private:
    // The device, waiting as long as this session allows.
    UsbtmcInstrument& device()
    {
        m_device->setTimeout(timeout());
        return *m_device;
    }

    std::shared_ptr<UsbtmcInstrument> m_device;
};

} // namespace usbtmc
