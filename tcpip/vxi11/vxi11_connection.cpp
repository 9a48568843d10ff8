#include "vxi11_connection.h"

#include <algorithm>
#include <limits>

namespace vxi11 {

namespace {

// The server answers a call that ran out of its io_timeout itself (error 15); the library
// waits this much longer for that answer before it gives up on its own.
constexpr std::chrono::milliseconds kServerAnswerGrace{150};
// How long a close, an unlock or an abort may hold its caller on a server that is gone.
constexpr std::chrono::milliseconds kHousekeeping{1000};
constexpr std::chrono::milliseconds kAbortBound{250};
// Each device_write's piece: the server's maxRecvSize, where it gives one (0 says nothing, so
// the least a VXI-11 server must take), and never a record the size of memory.
constexpr std::uint32_t kLeastRecvSize = 1024;
constexpr std::uint32_t kLargestPiece = 4u * 1024 * 1024;
// What a read in the middle of an answer may ask for at once: one device_read returns at
// END, so asking for more costs nothing when the answer is short.
constexpr std::size_t kReadAhead = 1024 * 1024;

std::uint32_t milliseconds32(const Deadline& deadline)
{
    const auto left = deadline.remaining().count();
    return static_cast<std::uint32_t>(
        std::min<long long>(left, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t pieceSize(std::uint32_t maxRecvSize)
{
    return maxRecvSize == 0 ? kLeastRecvSize : std::min(maxRecvSize, kLargestPiece);
}

} // namespace

// One call's hold on the core channel and its two deadlines: the session's, which the server
// is told as io_timeout and lock_timeout, and the library's own, a little later.
class Vxi11Connection::CoreCall {
  public:
    CoreCall(Vxi11Connection& connection, std::chrono::milliseconds timeout)
        : m_connection(connection), m_session(timeout), m_rpc(timeout + kServerAnswerGrace)
    {
        {
            const std::lock_guard aborted(connection.m_abortingMutex);
        }
        std::unique_lock lock(connection.m_coreMutex);
        const auto free = [&] { return !connection.m_coreBusy; };
        if (m_session.endless()) {
            connection.m_coreFree.wait(lock, free);
        } else if (!connection.m_coreFree.wait_until(lock, m_session.end(), free)) {
            m_status = VI_ERROR_TMO;
            return;
        }
        connection.m_coreBusy = true;
        m_holds = true;
        if (m_connection.m_cut.raised()) {
            m_status = VI_ERROR_ABORT; // viTerminate came before the call began
            return;
        }
        m_connection.m_callUnderWay = true;
    }
    ~CoreCall()
    {
        if (!m_holds) {
            return;
        }
        {
            const std::lock_guard lock(m_connection.m_coreMutex);
            m_connection.m_coreBusy = false;
            m_connection.m_callUnderWay = false;
        }
        m_connection.m_coreFree.notify_one();
    }
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;

    ViStatus status() const { return m_status; }
    const Deadline& deadline() const { return m_rpc; }
    std::uint32_t ioTimeout() const { return milliseconds32(m_session); }
    std::uint32_t lockTimeout() const { return milliseconds32(m_session); }
    const CallCut* cut() const { return &m_connection.m_cut; }

  private:
    Vxi11Connection& m_connection;
    Deadline m_session;
    Deadline m_rpc;
    bool m_holds = false;
    ViStatus m_status = VI_SUCCESS;
};

Vxi11Connection::Vxi11Connection(std::unique_ptr<CoreChannel> core, const Link& link,
                                 const std::string& host, InstrumentDescription description,
                                 std::shared_ptr<tcpip::LanSocketOptions> options)
    : m_core(std::move(core)), m_link(link), m_description(std::move(description)),
      m_options(std::move(options)), m_abort(host, link.abortPort)
{
}

Vxi11Connection::~Vxi11Connection()
{
    stopInterrupts();
    if (!m_cut.raised()) {
        m_core->destroyLink(m_link.id, Deadline(kHousekeeping), &m_cut);
    }
}

ViStatus Vxi11Connection::generic(CoreProcedure procedure, std::chrono::milliseconds timeout)
{
    const CoreCall call(*this, timeout);
    if (call.status() != VI_SUCCESS) {
        return call.status();
    }
    const GenericParms parms{m_link.id, kWaitLock, call.lockTimeout(), call.ioTimeout()};
    return m_core->call(procedure, parms, call.deadline(), call.cut());
}

ViStatus Vxi11Connection::clear(std::chrono::milliseconds timeout)
{
    return generic(DeviceClear, timeout);
}

ViStatus Vxi11Connection::assertTrigger(std::chrono::milliseconds timeout)
{
    return generic(DeviceTrigger, timeout);
}

ViStatus Vxi11Connection::remote(RemoteRequest request, std::chrono::milliseconds timeout)
{
    // The core channel has remote and local; a lockout is the remote state that the device's
    // own controls cannot leave, which device_remote is on the devices that have one.
    switch (request) {
    case RemoteRequest::AssertRen:
    case RemoteRequest::LocalLockout:
        return generic(DeviceRemote, timeout);
    case RemoteRequest::DeassertRen:
    case RemoteRequest::GoToLocal:
        return generic(DeviceLocal, timeout);
    }
    return VI_ERROR_NSUP_OPER;
}

ViStatus Vxi11Connection::readStatusByte(std::uint8_t& statusByte,
                                         std::chrono::milliseconds timeout)
{
    const CoreCall call(*this, timeout);
    if (call.status() != VI_SUCCESS) {
        return call.status();
    }
    const GenericParms parms{m_link.id, kWaitLock, call.lockTimeout(), call.ioTimeout()};
    return m_core->readStatusByte(parms, statusByte, call.deadline(), call.cut());
}

ViStatus Vxi11Connection::write(std::string_view bytes, bool endOfMessage,
                                std::chrono::milliseconds timeout)
{
    return writeCounted(bytes, endOfMessage, timeout).status;
}

InstrumentConnection::WriteCount Vxi11Connection::writeCounted(std::string_view bytes,
                                                               bool endOfMessage,
                                                               std::chrono::milliseconds timeout)
{
    const CoreCall call(*this, timeout);
    if (call.status() != VI_SUCCESS) {
        return {call.status(), 0};
    }
    const std::uint32_t piece = pieceSize(m_link.maxRecvSize);
    std::size_t sent = 0;
    do {
        const std::string_view data = bytes.substr(sent, piece);
        const bool last = sent + data.size() == bytes.size();
        const WriteParms parms{m_link.id, call.ioTimeout(), call.lockTimeout(),
                               kWaitLock | (last && endOfMessage ? kEnd : 0), data};
        std::uint32_t accepted = 0;
        const ViStatus status = m_core->write(parms, accepted, call.deadline(), call.cut());
        if (status != VI_SUCCESS) {
            return {status, sent};
        }
        // A device may take less than a piece (the rest goes again); never more, never none.
        if (accepted > data.size() || (accepted == 0 && !data.empty())) {
            return {VI_ERROR_IO, sent};
        }
        sent += accepted;
    } while (sent < bytes.size());
    return {VI_SUCCESS, sent};
}

ViStatus Vxi11Connection::readTo(ReadDestination& into, std::size_t maxBytes,
                                 std::chrono::milliseconds timeout)
{
    if (maxBytes == 0) {
        return VI_SUCCESS_MAX_CNT;
    }
    const CoreCall call(*this, timeout);
    if (call.status() != VI_SUCCESS) {
        return call.status();
    }
    ReadTermination termination;
    {
        const std::lock_guard lock(m_terminationMutex);
        termination = m_termination;
    }
    const std::uint32_t flags = kWaitLock | (termination.termCharEnabled ? kTermCharSet : 0);
    for (;;) {
        // The whole count, not the server's maxRecvSize: the server sends it in one reply.
        const auto request = static_cast<std::uint32_t>(std::min<std::size_t>(
            maxBytes - into.count, std::numeric_limits<std::uint32_t>::max()));
        const ReadParms parms{m_link.id,          request, call.ioTimeout(),
                              call.lockTimeout(), flags,   termination.termChar};
        std::uint32_t reason = 0;
        const ViStatus status = m_core->read(parms, into, reason, call.deadline(), call.cut());
        if (status != VI_SUCCESS) {
            return status;
        }
        // END wins over the count it may end exactly at.
        if ((reason & kReasonEnd) != 0) {
            return VI_SUCCESS;
        }
        if ((reason & kReasonTermChar) != 0) {
            return VI_SUCCESS_TERM_CHAR;
        }
        if (into.count == maxBytes) {
            return VI_SUCCESS_MAX_CNT;
        }
        if (call.deadline().expired()) {
            return VI_ERROR_TMO;
        }
    }
}

InstrumentConnection::ReadResult Vxi11Connection::read(std::size_t maxBytes,
                                                       std::chrono::milliseconds timeout)
{
    ReadResult result;
    ReadDestination into;
    into.growing = &result.data;
    result.status = readTo(into, maxBytes, timeout);
    return result;
}

InstrumentConnection::ReadCount Vxi11Connection::readInto(std::span<char> buffer,
                                                          std::chrono::milliseconds timeout)
{
    ReadDestination into;
    into.fixed = buffer;
    const ViStatus status = readTo(into, buffer.size(), timeout);
    return {status, into.count};
}

std::size_t Vxi11Connection::readAhead() const
{
    return kReadAhead;
}

void Vxi11Connection::setReadTermination(const ReadTermination& termination)
{
    const std::lock_guard lock(m_terminationMutex);
    m_termination = termination;
}

ViStatus Vxi11Connection::setBusAttribute(ViAttr attribute, ViAttrState value)
{
    // The core channel's socket options; the socket is only set, never waited on.
    return tcpip::setLanSocketOption(m_core->stream(), *m_options, attribute, value)
        .value_or(VI_ERROR_ATTR_READONLY);
}

ViStatus Vxi11Connection::lockDevice(ViAccessMode type, std::string_view /*key*/,
                                     std::chrono::milliseconds timeout)
{
    // A shared lock is the library's among its own sessions: the device keeps exclusive ones.
    if (type != VI_EXCLUSIVE_LOCK) {
        return VI_SUCCESS;
    }
    const CoreCall call(*this, timeout);
    if (call.status() != VI_SUCCESS) {
        return call.status();
    }
    const LockParms parms{m_link.id, kWaitLock, call.lockTimeout()};
    return m_core->call(DeviceLock, parms, call.deadline(), call.cut());
}

void Vxi11Connection::unlockDevice(ViAccessMode type)
{
    if (type != VI_EXCLUSIVE_LOCK) {
        return;
    }
    const CoreCall call(*this, kHousekeeping);
    if (call.status() == VI_SUCCESS) {
        m_core->unlock(m_link.id, call.deadline(), call.cut());
    }
}

void Vxi11Connection::cutAndAbort(bool forGood)
{
    // Whether a call is under way is read before the cut: once it is raised, the call may end,
    // and say it no longer is, before device_abort went out for it, leaving the device's side
    // of that call running.
    const std::lock_guard aborting(m_abortingMutex);
    const bool underWay = m_callUnderWay;
    if (forGood) {
        m_cut.raiseForGood();
    } else {
        m_cut.raise();
    }
    if (underWay) {
        m_abort.abort(m_link.id, Deadline(kAbortBound));
    }
}

void Vxi11Connection::interrupt()
{
    cutAndAbort(true);
}

bool Vxi11Connection::cancelCall()
{
    // The call's wait ends at once; device_abort ends the device's side of it, whose answer
    // (error 23) is then a reply no call waits for, dropped by the next one.
    cutAndAbort(false);
    return true;
}

void Vxi11Connection::resumeCalls()
{
    m_cut.lower();
}

ViStatus Vxi11Connection::startInterrupts()
{
    const std::string local = m_core->stream().localAddress();
    m_interrupts = InterruptServer::listen(local, "link" + std::to_string(m_link.id));
    if (!m_interrupts) {
        return VI_ERROR_NSUP_OPER; // not an IPv4 link: create_intr_chan cannot name us
    }
    const CoreCall call(*this, benchtalk::kDefaultIoTimeout);
    ViStatus status = call.status();
    if (status == VI_SUCCESS) {
        const RemoteFunc callBack{m_interrupts->address(), m_interrupts->port(),
                                  kDeviceInterrupt.number, kDeviceInterrupt.version, 0};
        status = m_core->call(CreateIntrChan, callBack, call.deadline(), call.cut());
    }
    if (status == VI_SUCCESS) {
        const EnableSrqParms enable{m_link.id, true, m_interrupts->handle()};
        status = m_core->call(DeviceEnableSrq, enable, call.deadline(), call.cut());
    }
    if (status != VI_SUCCESS) {
        m_interrupts.reset();
    }
    return status;
}

void Vxi11Connection::stopInterrupts()
{
    const std::lock_guard lock(m_interruptMutex);
    if (!m_interrupts) {
        return;
    }
    m_interrupts->setSink(nullptr);
    if (!m_cut.raised()) {
        const CoreCall call(*this, kHousekeeping);
        if (call.status() == VI_SUCCESS) {
            const EnableSrqParms disable{m_link.id, false, {}};
            m_core->call(DeviceEnableSrq, disable, call.deadline(), call.cut());
            m_core->callWithoutArguments(DestroyIntrChan, call.deadline(), call.cut());
        }
    }
    m_interrupts.reset();
}

ViStatus Vxi11Connection::watchServiceRequests(ServiceRequestSink* sink)
{
    if (sink == nullptr) {
        stopInterrupts();
        return VI_SUCCESS;
    }
    const std::lock_guard lock(m_interruptMutex);
    if (!m_interrupts) {
        if (const ViStatus status = startInterrupts(); status != VI_SUCCESS) {
            return status;
        }
    }
    m_interrupts->setSink(sink);
    return VI_SUCCESS;
}

} // namespace vxi11
