// What both roads to a USB device have in common: a connection whose every call is the shared
// framing's, each with the time-out the core hands it.
#pragma once

#include "transport.h"
#include "usbtmc_messages.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace usbtmc {

// Forwards each message call to the UsbtmcMessages that messages() returns, so a road's subclass
// supplies that object and its own bus calls. Tags, a pending clear and the control-silent flag
// live in that object between calls, so messages() must return the same one for as long as the
// connection is open.
class UsbtmcMessageConnection : public InstrumentConnection {
  public:
    ViStatus write(std::string_view bytes, bool endOfMessage,
                   std::chrono::milliseconds timeout) override
    {
        return messages().write(bytes, endOfMessage, timeout);
    }
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override
    {
        return messages().read(maxBytes, timeout);
    }
    ReadCount readInto(std::span<char> buffer, std::chrono::milliseconds timeout) override
    {
        return messages().readInto(buffer, timeout);
    }
    // Also the cap on one request to the device: a 10 MiB read asks for 4, 4 and then 2 MiB,
    // unless END comes sooner.
    std::size_t readAhead() const override { return UsbtmcMessages::kReadAhead; }
    WriteCount writeCounted(std::string_view bytes, bool endOfMessage,
                            std::chrono::milliseconds timeout) override
    {
        return messages().writeCounted(bytes, endOfMessage, timeout);
    }
    ViStatus clear(std::chrono::milliseconds timeout) override { return messages().clear(timeout); }
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override
    {
        return messages().readStatusByte(statusByte, timeout);
    }
    ViStatus assertTrigger(std::chrono::milliseconds timeout) override
    {
        return messages().assertTrigger(timeout);
    }
    ViStatus remote(RemoteRequest request, std::chrono::milliseconds timeout) override
    {
        return messages().remote(request, timeout);
    }

  private:
    // Returned by reference: the subclass owns the object and keeps it alive while a call runs.
    virtual UsbtmcMessages& messages() = 0;
};

} // namespace usbtmc
