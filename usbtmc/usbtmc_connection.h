// What every USB session has in common: its own time-out once it sets one, until then the
// backend's (setUsbtmcIoTimeout, which the guest test shortens).
#pragma once

#include "io_timeout.h"
#include "transport.h"

#include <chrono>
#include <optional>

namespace usbtmc {

class UsbtmcConnection : public InstrumentConnection {
  public:
    std::chrono::milliseconds timeout() const override
    {
        return m_ownTimeout.value_or(ioTimeout());
    }
    void setTimeout(std::chrono::milliseconds timeout) override { m_ownTimeout = timeout; }

  private:
    std::optional<std::chrono::milliseconds> m_ownTimeout;
};

} // namespace usbtmc
