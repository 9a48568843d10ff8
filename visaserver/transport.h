// What a server library plugs into the core: how a resource manager reaches its instruments
// (a Bus), and how one open instrument moves bytes (an InstrumentConnection).
#pragma once

#include "default_io_timeout.h"
#include "operations.h"
#include "read_format.h"
#include "visa_types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// What the bus knows of an open instrument, for its session's attributes.
struct InstrumentDescription {
    std::string resourceName; // as the bus lists it
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serialNumber;
    std::string manufacturerName;
    std::string modelName;
    int interfaceNumber = 0;
    bool usb488 = false;   // USB488: status byte, trigger and remote/local requests
    bool ieee4882 = false; // a USB488.2 interface, answering IEEE 488.2 common commands
    std::uint16_t maxInterruptSize = 0; // interrupt-IN packet size; 0 without the endpoint
};

// The USB488 requests that a viGpibControlREN mode is made of.
enum class RemoteRequest { AssertRen, DeassertRen, GoToLocal, LocalLockout };

// VI_TMO_INFINITE as a duration: about 49 days, which waits for ever in practice and still
// fits every sleep and deadline it is added to.
inline constexpr std::chrono::milliseconds kWaitForever{0xFFFFFFFFu};

class InstrumentConnection {
  public:
    virtual ~InstrumentConnection() = default;

    virtual InstrumentDescription describe() const = 0;

    // The session's I/O time-out (VI_ATTR_TMO_VALUE): how long one write or read may wait.
    virtual std::chrono::milliseconds timeout() const { return m_timeout; }
    virtual void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // Device clear: what the device has not yet sent, and what it was receiving, is dropped.
    virtual ViStatus clear() = 0;

    // The requests a plain USBTMC device lacks refuse by default.
    virtual ViStatus readStatusByte(std::uint8_t& /*statusByte*/) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus assertTrigger() { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus remote(RemoteRequest) { return VI_ERROR_NSUP_OPER; }

    // One message; endOfMessage sends END with its last byte.
    virtual ViStatus write(std::string_view bytes, bool endOfMessage) = 0;

    struct ReadResult {
        ViStatus status = VI_SUCCESS;
        std::string data;
    };
    // Up to the END indicator, or maxBytes and VI_SUCCESS_MAX_CNT with the rest kept for the
    // next read. A failed read returns no data.
    virtual ReadResult read(std::size_t maxBytes) = 0;

  protected:
    std::chrono::milliseconds m_timeout = benchtalk::kDefaultIoTimeout;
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
