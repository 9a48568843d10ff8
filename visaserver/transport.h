// What a server library plugs into the core: how a resource manager reaches its instruments
// (a Bus), and how one open instrument moves bytes (an InstrumentConnection).
#pragma once

#include "default_io_timeout.h"
#include "operations.h"
#include "read_format.h"
#include "visa_types.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
    // USB488: READ_STATUS_BYTE, and the other requests its capabilities name. The core refuses
    // what an instrument lacks (VI_ERROR_NSUP_OPER) before any transport is asked.
    bool usb488 = false;
    bool trigger = false;     // takes the USB488 TRIGGER message
    bool remoteLocal = false; // takes REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT
    bool ieee4882 = false;    // a USB488.2 interface, answering IEEE 488.2 common commands
    std::uint16_t maxInterruptSize = 0; // interrupt-IN packet size; 0 without the endpoint
};

inline bool takesTrigger(const InstrumentDescription& device)
{
    return device.usb488 && device.trigger;
}
inline bool takesRemoteLocal(const InstrumentDescription& device)
{
    return device.usb488 && device.remoteLocal;
}

// The USB488 requests that a viGpibControlREN mode is made of.
enum class RemoteRequest { AssertRen, DeassertRen, GoToLocal, LocalLockout };

// VI_TMO_INFINITE as a duration: about 49 days, which waits for ever in practice and still
// fits every sleep and deadline it is added to.
inline constexpr std::chrono::milliseconds kWaitForever{0xFFFFFFFFu};

// A transport's place where the thread waiting for a session's next request can wait itself,
// so that the request wakes that thread, not one of the transport's that must then wake it.
class ServiceRequestWait {
  public:
    // Returns once a request may have come (its sink has then been told), on wake(), when the
    // transport stops watching, or after `timeout`. One thread at a time.
    virtual void await(std::chrono::milliseconds timeout) = 0;
    // Ends the await under way, or the next one when none is.
    virtual void wake() = 0;

  protected:
    ~ServiceRequestWait() = default;
};

// Where an instrument's service requests go. Told from any thread, at once; it only takes
// note, so the transport may tell it while holding its own locks.
class ServiceRequestSink {
  public:
    virtual void serviceRequested() = 0;
    // A transport that has a ServiceRequestWait offers it while it watches, and takes it back
    // (nullptr) before it stops; from then on the sink no longer calls it.
    virtual void waitHere(ServiceRequestWait* /*wait*/) {}

  protected:
    ~ServiceRequestSink() = default;
};

// One session's way to its instrument. Every call that talks to the instrument is given the
// session's time-out (VI_ATTR_TMO_VALUE, kWaitForever for VI_TMO_INFINITE): how long it may
// wait. The core calls them for one instrument one at a time, from any thread.
class InstrumentConnection {
  public:
    virtual ~InstrumentConnection() = default;

    virtual InstrumentDescription describe() const = 0;

    // Device clear: what the device has not yet sent, and what it was receiving, is dropped.
    virtual ViStatus clear(std::chrono::milliseconds timeout) = 0;

    // Asked only of an instrument whose description says it takes them; refused otherwise.
    virtual ViStatus readStatusByte(std::uint8_t& /*statusByte*/,
                                    std::chrono::milliseconds /*timeout*/)
    {
        return VI_ERROR_NSUP_OPER;
    }
    virtual ViStatus assertTrigger(std::chrono::milliseconds /*timeout*/)
    {
        return VI_ERROR_NSUP_OPER;
    }
    virtual ViStatus remote(RemoteRequest, std::chrono::milliseconds /*timeout*/)
    {
        return VI_ERROR_NSUP_OPER;
    }

    // One message; endOfMessage sends END with its last byte.
    virtual ViStatus write(std::string_view bytes, bool endOfMessage,
                           std::chrono::milliseconds timeout) = 0;

    struct ReadResult {
        ViStatus status = VI_SUCCESS;
        std::string data;
    };
    // Up to the END indicator, or maxBytes and VI_SUCCESS_MAX_CNT with the rest kept for the
    // next read. A failed read returns no data.
    virtual ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) = 0;

    // The same, straight into the caller's memory, for a raw read with nothing buffered: a
    // transport that can fill it directly never holds a large block twice.
    struct ReadCount {
        ViStatus status = VI_SUCCESS;
        std::size_t count = 0;
    };
    virtual ReadCount readInto(std::span<char> buffer, std::chrono::milliseconds timeout)
    {
        const ReadResult result = read(buffer.size(), timeout);
        std::copy(result.data.begin(), result.data.end(), buffer.begin());
        return {result.status, result.data.size()};
    }

    // How much a small raw read in the middle of an answer may ask of the bus at once (0: no
    // more than the read's own count), so that the reads after it take the rest from the
    // session's buffer: worth it where every request is a round trip on the bus. A transport
    // reads ahead only for a device that drops the unread rest of an answer when a new message
    // starts or it is cleared (as an IEEE 488.2 device does), for the core then drops what it
    // read ahead at every write and clear, as the device would have.
    // A request for more than the answer holds must come back as soon as the answer ends.
    virtual std::size_t readAhead() const { return 0; }

    // write, saying how much of the message went out, also when it failed part-way.
    struct WriteCount {
        ViStatus status = VI_SUCCESS;
        std::size_t count = 0;
    };
    virtual WriteCount writeCounted(std::string_view bytes, bool endOfMessage,
                                    std::chrono::milliseconds timeout)
    {
        const ViStatus status = write(bytes, endOfMessage, timeout);
        return {status, viFailed(status) ? 0 : bytes.size()};
    }

    // From now on tell `sink` of each service request the instrument raises; nullptr stops
    // that. Asked only of a USB488 instrument, and possibly while another call is under way on
    // this connection; the sink outlives the connection. Without it a session has no events.
    virtual ViStatus watchServiceRequests(ServiceRequestSink* /*sink*/)
    {
        return VI_ERROR_NSUP_OPER;
    }

    // The session is being closed from another thread while one of the calls above may be
    // under way on this connection: that call should end soon, with an error. Called at most
    // once, never together with the destructor; without it the call ends at its time-out.
    virtual void interrupt() {}

    // viTerminate of one asynchronous job: the call under way, or the next to begin, should
    // end soon with an error, leaving the connection as usable as after a time-out. Called
    // from another thread, at most once before each resumeCalls(), which the core calls once
    // that call has returned so that later calls run as usual. False where the transport
    // cannot cut one call alone: the call then ends by itself, at its answer or time-out.
    virtual bool cancelCall() { return false; }
    virtual void resumeCalls() {}
};

struct OpenedConnection {
    ViStatus status = VI_SUCCESS;
    std::unique_ptr<InstrumentConnection> connection; // set when status is not an error
    // The session's time-out until the program sets one.
    std::chrono::milliseconds timeout = benchtalk::kDefaultIoTimeout;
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
