// What a server library plugs into the core, one Transport per kind of bus: how a resource
// manager reaches that bus's instruments (a Bus), and how one open instrument moves bytes (an
// InstrumentConnection).
#pragma once

#include "attribute_value.h"
#include "default_io_timeout.h"
#include "interface_words.h"
#include "operations.h"
#include "read_format.h"
#include "resource_names.h"
#include "visa_extended_api.h"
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

// What an instrument can be asked beyond writes, reads and clears. The core refuses what it
// cannot (VI_ERROR_NSUP_OPER) before any transport is asked.
struct DeviceCapabilities {
    bool statusByte = false;      // viReadSTB
    bool trigger = false;         // viAssertTrigger
    bool remoteLocal = false;     // viGpibControlREN
    bool serviceRequests = false; // VI_EVENT_SERVICE_REQ
    // Drops the unread rest of an answer when a new message starts or it is cleared, as an
    // IEEE 488.2 device does: only then may the core read ahead of a small read, for it drops
    // what it read ahead at every write and clear, as the device would have.
    bool dropsUnreadAnswer = false;
};

// The attributes a session's bus answers (its interface, its class, and what its bus alone
// has, such as USB's IDs and strings), each in its standard width. Made by the transport that
// opened the session; the core answers the rest.
class BusAttributes {
  public:
    virtual ~BusAttributes() = default;
    // VI_ERROR_NSUP_ATTR for one the bus does not have; `value` is never null.
    virtual AttributeRead read(ViAttr attribute, void* value) const = 0;
    // Whether it is one of the bus's own (all read-only), for viSetAttribute to refuse.
    virtual bool has(ViAttr attribute) const = 0;
};

// What the core needs to know of an open instrument.
struct InstrumentDescription {
    std::string resourceName; // as the bus lists it
    DeviceCapabilities capabilities;
    std::shared_ptr<const BusAttributes> attributes; // none: the core's attributes alone
};

// The remote/local requests that a viGpibControlREN mode is made of (USB488's, GPIB's lines).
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
    // next read. A failed read returns what came before the failure (a time-out on a bus that
    // has no END), or nothing.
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
    // session's buffer: worth it where every request is a round trip on the bus. Asked only of
    // a device whose capabilities say it drops an unread answer (dropsUnreadAnswer).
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
    // that. Asked only of an instrument that takes service requests, and possibly while another
    // call is under way on this connection; the sink outlives the connection. Without it a session
    // has no events.
    virtual ViStatus watchServiceRequests(ServiceRequestSink* /*sink*/)
    {
        return VI_ERROR_NSUP_OPER;
    }

    // What ends a read on a bus that has no END of its own (a socket, a serial line): the
    // session's termination character and VI_ATTR_TERMCHAR_EN. Told once before the first
    // call and again whenever either changes, possibly while a call is under way on another
    // thread; a read on such a bus returns at the character with what came up to it, its
    // status not VI_SUCCESS unless the bus itself says END there.
    struct ReadTermination {
        char termChar = '\n';
        bool termCharEnabled = false;
    };
    virtual void setReadTermination(const ReadTermination& /*termination*/) {}

    // viSetAttribute of one of the bus's own attributes (BusAttributes::has): the transport
    // takes the value (VI_SUCCESS), refuses it (VI_ERROR_NSUP_ATTR_STATE) or says it is
    // read-only. Called under the server's lock, possibly while a call is under way on another
    // thread: it sets the line or the socket and returns, it never waits on the bus.
    virtual ViStatus setBusAttribute(ViAttr /*attribute*/, ViAttrState /*value*/)
    {
        return VI_ERROR_ATTR_READONLY;
    }

    // viFlush's low-level part (VI_IO_IN_BUF, VI_IO_OUT_BUF and their discards in `mask`), after
    // the core has dropped its own buffers: a bus with buffers in the driver (a tty) discards or
    // drains them within `timeout`. Every other bus has nothing left once a call returns.
    virtual ViStatus flushBusBuffers(ViUInt16 /*mask*/, std::chrono::milliseconds /*timeout*/)
    {
        return VI_SUCCESS;
    }

    // The session has just been given a lock of this kind (viLock, or viOpen with
    // VI_EXCLUSIVE_LOCK) by the library, which keeps VISA's lock semantics among its own
    // sessions: a bus whose device keeps locks of its own takes the device's now, within
    // `timeout`; a failure is the call's and the library's lock is given back. unlockDevice
    // follows when the session no longer holds a lock of that kind. Not called for nested
    // locks; a connection's end gives up what it held. May be called while another call is
    // under way on this connection.
    virtual ViStatus lockDevice(ViAccessMode /*type*/, std::string_view /*key*/,
                                std::chrono::milliseconds /*timeout*/)
    {
        return VI_SUCCESS;
    }
    virtual void unlockDevice(ViAccessMode /*type*/) {}

    // The session is being closed from another thread while one of the calls above may be
    // under way on this connection: that call should end soon, with an error. Called at most
    // once, never together with the destructor; without it the call ends at its time-out.
    virtual void interrupt() {}

    // viTerminate of a job, or of every call of the session: the call under way, or the next
    // to begin, should end soon with an error, leaving the connection as usable as after a
    // time-out. Called from another thread, at most once before each resumeCalls(), which the core
    // calls once that call has returned so that later calls run as usual. False where the transport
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
    // The names it lists that it has at hand without a search, for viParseRsrcEx to give a
    // name back as its bus lists it: by default a search, for a bus whose search is quick; a
    // bus whose search waits on the network gives what it knows instead.
    virtual std::vector<std::string> namesAtHand() { return resourceNames(); }

    // Opens the instrument a well-formed name of this bus means (see sameResource);
    // VI_ERROR_RSRC_NFOUND when there is none. `timeout` is viOpen's open time-out
    // (kWaitForever for VI_TMO_INFINITE): a transport that must resolve a name or connect
    // gives up then (VI_ERROR_TMO) rather than hold the caller longer.
    virtual OpenedConnection open(std::string_view name, std::chrono::milliseconds timeout) = 0;

    // A fault to inject into one call: exists for the simulator's fault plan, which fails the
    // Nth call of an operation. Asked once per call on this manager or on a session it opened,
    // after the handle is known; every other bus injects nothing.
    virtual InjectedStatus injectedFault(Operation) { return {}; }

    virtual ReadQuirks readQuirks() const { return {}; }
};

struct OpenedBus {
    ViStatus status = VI_SUCCESS;
    std::unique_ptr<Bus> bus; // set when status is not an error
};

// One kind of bus a library serves (USB, LAN, serial): what viOpenDefaultRM makes a Bus of
// for each resource manager. A library holds several, in a fixed order; each serves the
// resource names of its own interface type, and none waits for another.
class Transport {
  public:
    virtual ~Transport() = default;

    // VI_INTF_USB, VI_INTF_TCPIP, VI_INTF_ASRL, ...: the type of every resource it serves.
    virtual ViUInt16 interfaceType() const = 0;
    // Whether viOpen and viParseRsrcEx are to ask it of a name: by default, a well-formed
    // name of its interface type.
    virtual bool owns(const ParsedResourceName& name) const
    {
        return name.status == VI_SUCCESS && name.interfaceType == interfaceType();
    }
    // Whether a name it lists may begin with `prefix`, the literal start of a viFindRsrc
    // expression (before any `?` or `*`): by default, whether the prefix and its interface's
    // word (USB, TCPIP, ASRL, ...) agree, so that "USB?*" never waits for a LAN search.
    virtual bool mayList(std::string_view prefix) const
    {
        return interfaceMayStart(interfaceType(), prefix);
    }

    // A bus that cannot start fails viOpenDefaultRM; one that can run with nothing there (no
    // USB on the machine) opens and finds nothing.
    virtual OpenedBus openBus() = 0;
};
