// One VXI-11 link: a VISA session of its own on the served instrument, so locks, turns and
// service requests hold between clients as between local programs. Every call answers a
// Device_ErrorCode. The link's read can be ended from the abort channel (device_abort).
#pragma once

#include "core_messages.h"
#include "protocol_server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace serve::vxi11srv {

class InterruptChannel;

class DeviceLink {
  public:
    // Takes `session` (closed with the link). `clientGone` tells, while a read waits, that the
    // client's connection has dropped, so the read ends and the session can close.
    DeviceLink(const ServeContext& context, std::uint32_t id, ViSession session,
               std::uint32_t maxRecvSize, std::function<bool()> clientGone);
    ~DeviceLink(); // closes the session: its locks go, its handler is called no more
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    std::uint32_t id() const { return m_id; }

    // create_link's lockDevice: waits up to lockTimeout.
    std::int32_t lockAtCreation(std::uint32_t lockTimeout);

    std::int32_t write(const ::vxi11::WriteParms& args, std::uint32_t& written);
    // Up to min(requestSize, maxRecvSize) bytes into `data`, with the reason bits.
    std::int32_t read(const ::vxi11::ReadParms& args, std::string& data, std::uint32_t& reason);
    std::int32_t readStatusByte(const ::vxi11::GenericParms& args, std::uint8_t& statusByte);
    std::int32_t trigger(const ::vxi11::GenericParms& args);
    std::int32_t clear(const ::vxi11::GenericParms& args);
    std::int32_t remote(const ::vxi11::GenericParms& args);
    std::int32_t local(const ::vxi11::GenericParms& args);
    std::int32_t lock(const ::vxi11::LockParms& args);
    std::int32_t unlock();
    // Each service request then goes out with the handle, once the connection has an
    // interrupt channel.
    std::int32_t enableServiceRequests(const ::vxi11::EnableSrqParms& args);
    // The connection's interrupt channel (none: requests go nowhere), from create_intr_chan
    // and destroy_intr_chan.
    void setInterrupts(std::shared_ptr<InterruptChannel> interrupts);

    // From the abort channel's thread: the read or write under way ends with error 23; none
    // under way, nothing happens.
    void abort();
    // From the connection's hang-up watch (the client gone, or the server stopping): the read
    // or write under way ends, and none begins after.
    void clientHungUp();

  private:
    // `operation` once; where another link holds the lock and the call may wait for it
    // (waitlock with a lock_timeout), again under a lock taken for it within that time.
    template <typename Operation>
    ViStatus waitingForLock(std::uint32_t flags, std::uint32_t lockTimeout, Operation operation);
    ViStatus setAttribute(ViAttr attribute, ViAttrState value, ViAttrState& cached);
    // A read (into `readInto`) or a write (from `writeFrom`), synchronous in the library;
    // device_abort, a client gone or the server stopping ends it there (viTerminate of every
    // call of the session) whatever its io_timeout.
    ViStatus transfer(ViUInt8* readInto, const ViUInt8* writeFrom, ViUInt32 count, ViUInt32& done);
    // Waits for the lock in slices, giving up when the client goes.
    ViStatus lockWithin(std::uint32_t lockTimeout);
    void serviceRequested();
    static ViStatus BENCHTALK_VI_HANDLER_CALL onServiceRequest(ViSession, ViEventType, ViEvent,
                                                               ViAddr user);

    const VisaCalls& m_visa;
    const std::uint32_t m_id;
    const ViSession m_session;
    const std::uint32_t m_maxRecvSize;
    const std::function<bool()> m_clientGone;
    bool m_holdsLock = false;
    bool m_handlerInstalled = false;
    // The session's attributes as last set; ~0 is "not yet".
    ViAttrState m_timeout = ~ViAttrState{0};
    ViAttrState m_termCharEnabled = ~ViAttrState{0};
    ViAttrState m_termChar = ~ViAttrState{0};
    ViAttrState m_sendEnd = ~ViAttrState{0};
    std::vector<ViUInt8> m_buffer;

    std::mutex m_abortMutex; // the read or write under way and its abort
    bool m_transferring = false;
    bool m_clientHungUp = false;

    std::mutex m_srqMutex; // the library's event thread reads these
    bool m_srqEnabled = false;
    std::string m_srqHandle;
    std::shared_ptr<InterruptChannel> m_interrupts;
};

} // namespace serve::vxi11srv
