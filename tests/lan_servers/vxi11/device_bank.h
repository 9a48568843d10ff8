// The instruments behind the emulated VXI-11 server and the links to them: what each core call
// does to the device (locks between links, reads that wait for an answer, aborts), apart from
// the wire. Calls from many connections come in at once; one mutex guards it all, and a call
// waits on a condition, never on another call's I/O.
#pragma once

#include "emulated_instrument.h"
#include "server_faults.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Where a connection's service requests go: its interrupt channel, sent to outside the lock.
class InterruptSink {
  public:
    virtual ~InterruptSink() = default;
    virtual void sendServiceRequest(const std::string& handle, bool truncated) = 0;
};

class DeviceBank {
  public:
    using ConnectionId = std::uint64_t;
    using Milliseconds = std::chrono::milliseconds;

    struct LinkResult {
        std::uint32_t error = 0;
        std::int32_t linkId = 0;
    };
    struct ReadResult {
        std::uint32_t error = 0;
        std::uint32_t reason = 0;
        std::string data;
    };
    struct StatusResult {
        std::uint32_t error = 0;
        std::uint8_t statusByte = 0;
    };

    explicit DeviceBank(std::uint32_t maxRecvSize);
    ~DeviceBank();
    // Ends every call that waits (a read, a lock): the server is going.
    void stop();

    std::uint32_t maxRecvSize() const;
    void setMaxRecvSize(std::uint32_t size);
    // Arms a fault for the server's next call; false for an unknown name.
    bool armFault(std::string_view name);
    // The faults for a call on `linkId` (none: a call without a valid link), disarmed.
    ServerFaults takeFaults(std::optional<std::int32_t> linkId);

    LinkResult createLink(ConnectionId connection, const std::string& device, bool lockDevice,
                          Milliseconds lockTimeout, bool refuseLock);
    std::uint32_t destroyLink(std::int32_t linkId);
    // Ends every link of a connection that has closed, and forgets its interrupt channel.
    void dropConnection(ConnectionId connection);

    std::uint32_t write(std::int32_t linkId, std::uint32_t flags, Milliseconds ioTimeout,
                        Milliseconds lockTimeout, const std::string& data);
    ReadResult read(std::int32_t linkId, std::uint32_t requestSize, std::uint32_t flags,
                    char termChar, Milliseconds ioTimeout, Milliseconds lockTimeout);
    StatusResult readStatusByte(std::int32_t linkId, std::uint32_t flags, Milliseconds lockTimeout);
    enum class Action {
        Trigger,
        Clear,
        Remote,
        Local,
        LocalLockout,
        RemoteEnableOn,
        RemoteEnableOff
    };
    std::uint32_t act(std::int32_t linkId, Action action, std::uint32_t flags,
                      Milliseconds lockTimeout);
    std::uint32_t lock(std::int32_t linkId, std::uint32_t flags, Milliseconds lockTimeout,
                       bool refuse);
    std::uint32_t unlock(std::int32_t linkId);
    std::uint32_t enableServiceRequests(std::int32_t linkId, bool enable, std::string handle);
    // device_abort from the abort channel: the link's call in progress ends with error 23.
    std::uint32_t abort(std::int32_t linkId);
    bool linkExists(std::int32_t linkId);

    // The interrupt channel of a connection: 29 when it has one already.
    std::uint32_t attachInterrupts(ConnectionId connection, std::shared_ptr<InterruptSink> sink);
    std::uint32_t detachInterrupts(ConnectionId connection);

  private:
    struct Device {
        explicit Device(std::string identity) : instrument(std::move(identity)) {}
        EmulatedInstrument instrument;
        std::string pending; // bytes taken from the instrument and not yet read
        bool pendingEnd = false;
        // A service request was raised and no device_readstb has read it yet: the status
        // byte shows RQS until the poll, which device_readstb is here.
        bool requestUnpolled = false;
        std::optional<std::int32_t> lockOwner;
    };
    struct Link {
        ConnectionId connection = 0;
        std::shared_ptr<Device> device;
        std::string message; // a write's bytes until one with END
        bool serviceRequests = false;
        std::string handle;
        int callsInProgress = 0;
        bool abortRequested = false;
        bool destroyed = false;
        ServerFaults faults;
    };
    struct Interrupt {
        std::shared_ptr<InterruptSink> sink;
        std::string handle;
        bool truncated = false;
    };
    using Lock = std::unique_lock<std::mutex>;
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Device> deviceNamed(const std::string& name);
    std::shared_ptr<Link> linkFor(std::int32_t linkId);
    // Waits until no other link holds the device's lock: 11 when it stays locked (at once
    // without the waitlock flag), 23 when aborted.
    std::uint32_t waitForAccess(Lock& lock, Link& link, std::int32_t linkId, std::uint32_t flags,
                                Milliseconds lockTimeout);
    std::uint32_t takeLock(Lock& lock, Link& link, std::int32_t linkId, Clock::time_point until);
    void releaseLocks(std::int32_t linkId, Link& link);
    void noteServiceRequests(Device& device);
    void housekeeping();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Device>> m_devices;
    std::map<std::int32_t, std::shared_ptr<Link>> m_links;
    std::map<ConnectionId, std::shared_ptr<InterruptSink>> m_interrupts;
    std::deque<Interrupt> m_outgoingInterrupts;
    std::int32_t m_nextLinkId = 0;
    std::uint32_t m_maxRecvSize;
    ServerFaults m_serverFaults;
    bool m_truncateNextInterrupt = false;
    bool m_stopping = false;
    std::uint64_t m_changes = 0; // counts messages, so the housekeeper sees a new operation
    std::thread m_housekeeper;   // completes slow operations, sends service requests
};
