// What a server library plugs into the core: how a resource manager reaches its instruments
// (a Bus), and how one open instrument moves bytes (an InstrumentConnection).
#pragma once

#include "operations.h"
#include "read_format.h"
#include "visa_types.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A status a transport adds to one call: nothing, an error that stops the call before it does
// any work, or a warning returned after the work, as from a real library.
struct InjectedStatus {
    std::optional<ViStatus> status;

    bool stopsCall() const { return status && *status < VI_SUCCESS; }
    // The call's own outcome, or the injected warning when the call itself succeeded.
    ViStatus after(ViStatus outcome) const
    {
        return status && !stopsCall() && outcome == VI_SUCCESS ? *status : outcome;
    }
};

class InstrumentConnection {
  public:
    virtual ~InstrumentConnection() = default;

    // One message; endOfMessage sends END with its last byte.
    virtual ViStatus write(std::string_view bytes, bool endOfMessage) = 0;

    struct ReadResult {
        ViStatus status = VI_SUCCESS;
        std::string data;
    };
    // Up to the END indicator, or maxBytes and VI_SUCCESS_MAX_CNT with the rest kept for the
    // next read. A failed read returns no data.
    virtual ReadResult read(std::size_t maxBytes) = 0;
};

struct OpenedConnection {
    ViStatus status = VI_SUCCESS;
    std::unique_ptr<InstrumentConnection> connection; // set when status is not an error
};

// What one resource manager sees; it lives until the manager is closed, after its sessions.
class Bus {
  public:
    virtual ~Bus() = default;

    // Every instrument there is, by resource name, in the order viFindRsrc reports them.
    virtual std::vector<std::string> resourceNames() = 0;

    // Opens the instrument a well-formed name means (see sameResource); VI_ERROR_RSRC_NFOUND
    // when there is none.
    virtual OpenedConnection open(std::string_view name) = 0;

    // Called once per call on this manager or anything it opened, after the handle is known.
    virtual InjectedStatus countCall(Operation) { return {}; }

    virtual ReadQuirks readQuirks() const { return {}; }
};

struct OpenedBus {
    ViStatus status = VI_SUCCESS;
    std::unique_ptr<Bus> bus; // set when status is not an error
};

// One per library: what viOpenDefaultRM makes.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual OpenedBus openBus() = 0;
};
