/*
 * Carries one VXI-11 link's calls to one VISA session. An instrument operation first sets the
 * attributes the call asks for, then runs the library call through waitingForLock(), and turns the
 * ViStatus into a device error last. The core channel makes its calls one at a time, while
 * abort(), clientHungUp() and the service request handler may come in during one: m_abortMutex
 * guards what the first two share with transfer(), m_srqMutex what the handler uses. m_holdsLock
 * stands for the client's own lock, not for the one waitingForLock() takes for a single call.
 */
#include "device_link.h"

#include "device_errors.h"
#include "interrupt_channel.h"
#include "visa_extended_api.h"
#include "vxi11_errors.h"
#include "vxi11_messages.h"

#include <algorithm>
#include <chrono>

namespace serve::vxi11srv {

namespace {

// How often a wait in the library looks whether its client is still there.
constexpr ViUInt32 kWaitSliceMs = 200;
// A read buffer kept for the link's next read up to this size.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

} // namespace

DeviceLink::DeviceLink(const ServeContext& context, std::uint32_t id, ViSession session,
                       std::uint32_t maxRecvSize, std::function<bool()> clientGone)
    : m_visa(context.visa), m_id(id), m_session(session), m_maxRecvSize(maxRecvSize),
      m_clientGone(std::move(clientGone))
{
}

DeviceLink::~DeviceLink()
{
    m_visa.viClose(m_session);
}

// Skips the library call when the session already has the value. After a failure the cache holds
// all ones, so that the next call sets the attribute again.
ViStatus DeviceLink::setAttribute(ViAttr attribute, ViAttrState value, ViAttrState& cached)
{
    if (cached == value) {
        return VI_SUCCESS;
    }
    const ViStatus status = m_visa.viSetAttribute(m_session, attribute, value);
    cached = status >= VI_SUCCESS ? value : ~ViAttrState{0};
    return status;
}

// Waits for the lock in slices of at most 200 ms and asks between them whether the client is gone.
// A timeout of 500 ms gives slices of about 200, 200 and 100. When time runs out or the client has
// gone, the answer is VI_ERROR_RSRC_LOCKED; a result other than a timeout is returned at once.
ViStatus DeviceLink::lockWithin(std::uint32_t lockTimeout)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockTimeout);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const auto slice =
            static_cast<ViUInt32>(std::clamp<std::int64_t>(left.count(), 0, kWaitSliceMs));
        const ViStatus status =
            m_visa.viLock(m_session, VI_EXCLUSIVE_LOCK, slice, nullptr, nullptr);
        if (status != VI_ERROR_TMO || slice == 0 || left.count() <= kWaitSliceMs ||
            m_clientGone()) {
            return status == VI_ERROR_TMO ? VI_ERROR_RSRC_LOCKED : status;
        }
    }
}

template <typename Operation>
ViStatus DeviceLink::waitingForLock(std::uint32_t flags, std::uint32_t lockTimeout,
                                    Operation operation)
{
    // Tried without waiting first. Only a refusal for a lock leads on, and only with kWaitLock
    // set, a timeout above 0 and no lock of the link's own.
    const ViStatus status = operation();
    if (status != VI_ERROR_RSRC_LOCKED || (flags & ::vxi11::kWaitLock) == 0 || lockTimeout == 0 ||
        m_holdsLock) {
        return status;
    }
    // The holder may let go within lock_timeout: wait for the lock as the library waits for
    // one, and make the call under it.
    if (const ViStatus locked = lockWithin(lockTimeout); locked < VI_SUCCESS) {
        return locked;
    }
    const ViStatus again = operation();
    // Gives back the lock taken for this one call, whether or not the call succeeded.
    m_visa.viUnlock(m_session);
    return again;
}

// Runs one viRead or viWrite, chosen by whether readInto is null, with m_transferring raised
// around it. The mutex is let go during the library call, since abort() and clientHungUp() need it
// to end that very call.
ViStatus DeviceLink::transfer(ViUInt8* readInto, const ViUInt8* writeFrom, ViUInt32 count,
                              ViUInt32& done)
{
    done = 0;
    {
        const std::lock_guard lock(m_abortMutex);
        if (m_clientHungUp) {
            return VI_ERROR_ABORT; // its answer would go nowhere
        }
        m_transferring = true;
    }
    ViUInt32 moved = 0;
    const ViStatus status = readInto != nullptr
                                ? m_visa.viRead(m_session, readInto, count, &moved)
                                : m_visa.viWrite(m_session, writeFrom, count, &moved);
    // Keeps a count above the request from reaching past the buffer in read().
    done = std::min(moved, count);
    const std::lock_guard lock(m_abortMutex);
    m_transferring = false;
    return status;
}

// With no transfer under way this does nothing, and a later read or write is not affected.
void DeviceLink::abort()
{
    const std::lock_guard lock(m_abortMutex);
    if (m_transferring) {
        m_visa.viTerminate(m_session, VI_NULL, VI_NULL);
    }
}

// Unlike an abort this lasts: later transfers return VI_ERROR_ABORT without calling the library.
// As the flag is set under the mutex, a transfer either sees it before starting or has viTerminate
// called for it.
void DeviceLink::clientHungUp()
{
    const std::lock_guard lock(m_abortMutex);
    m_clientHungUp = true;
    if (m_transferring) {
        m_visa.viTerminate(m_session, VI_NULL, VI_NULL);
    }
}

// create_link brings a lock timeout but no flags, so waiting is switched on here; a timeout of 0
// still tries just once.
std::int32_t DeviceLink::lockAtCreation(std::uint32_t lockTimeout)
{
    ::vxi11::LockParms args;
    args.flags = ::vxi11::kWaitLock;
    args.lockTimeout = lockTimeout;
    return lock(args);
}

// The size is checked first, so the later cast to 32 bits loses nothing.
std::int32_t DeviceLink::write(const ::vxi11::WriteParms& args, std::uint32_t& written)
{
    written = 0;
    if (args.data.size() > m_maxRecvSize) {
        return ::vxi11::ParameterError;
    }
    ViStatus status = setAttribute(VI_ATTR_TMO_VALUE, args.ioTimeout, m_timeout);
    if (status >= VI_SUCCESS) {
        // END only where the client's write carries it: a message in several writes reaches
        // the instrument as one, and the server holds no more than one write of it.
        status = setAttribute(VI_ATTR_SEND_END_EN,
                              (args.flags & ::vxi11::kEnd) != 0 ? VI_TRUE : VI_FALSE, m_sendEnd);
    }
    if (status < VI_SUCCESS) {
        return deviceErrorOf(status);
    }
    const auto* bytes = reinterpret_cast<const ViUInt8*>(args.data.data());
    ViUInt32 done = 0;
    status = waitingForLock(args.flags, args.lockTimeout, [&] {
        return transfer(nullptr, bytes, static_cast<ViUInt32>(args.data.size()), done);
    });
    // Reported on failure too: bytes moved before a timeout or an abort still count.
    written = done;
    return deviceErrorOf(status);
}

// Reads at most maxRecvSize bytes, whatever the client asked for, and tells it in `reason` why the
// read ended. Bytes received before a failure are handed back along with the error, with `reason`
// left at 0.
std::int32_t DeviceLink::read(const ::vxi11::ReadParms& args, std::string& data,
                              std::uint32_t& reason)
{
    data.clear();
    reason = 0;
    const ViUInt32 count = std::min(args.requestSize, m_maxRecvSize);
    if (count == 0) {
        reason = ::vxi11::kReasonRequestCount;
        return ::vxi11::NoError;
    }
    const bool termCharEnabled = (args.flags & ::vxi11::kTermCharSet) != 0;
    ViStatus status = setAttribute(VI_ATTR_TMO_VALUE, args.ioTimeout, m_timeout);
    if (status >= VI_SUCCESS) {
        status = setAttribute(VI_ATTR_TERMCHAR_EN, termCharEnabled ? VI_TRUE : VI_FALSE,
                              m_termCharEnabled);
    }
    // Set only when in use; otherwise the session keeps its old character, which m_termChar
    // remembers.
    if (status >= VI_SUCCESS && termCharEnabled) {
        status =
            setAttribute(VI_ATTR_TERMCHAR, static_cast<unsigned char>(args.termChar), m_termChar);
    }
    if (status < VI_SUCCESS) {
        return deviceErrorOf(status);
    }
    if (m_buffer.size() < count) {
        m_buffer.resize(count);
    }
    ViUInt32 received = 0;
    status = waitingForLock(args.flags, args.lockTimeout,
                            [&] { return transfer(m_buffer.data(), nullptr, count, received); });
    data.assign(reinterpret_cast<const char*>(m_buffer.data()), received);
    if (m_buffer.size() > kKeptBufferBytes) {
        // A large read's memory goes with it: idle links hold little.
        std::vector<ViUInt8>().swap(m_buffer);
    }
    // Compared with what the client asked for, not with the capped count: 5000 asked with a
    // maxRecvSize of 1000 gives 1000 bytes, VI_SUCCESS_MAX_CNT and reason 0.
    const bool countReached = received == args.requestSize;
    if (status == VI_SUCCESS) {
        reason = ::vxi11::kReasonEnd | (countReached ? ::vxi11::kReasonRequestCount : 0);
    } else if (status == VI_SUCCESS_TERM_CHAR) {
        reason = ::vxi11::kReasonTermChar | (countReached ? ::vxi11::kReasonRequestCount : 0);
    } else if (status == VI_SUCCESS_MAX_CNT) {
        // Short of the client's count only where maxRecvSize cut it: no reason, more follows.
        reason = countReached ? ::vxi11::kReasonRequestCount : 0;
    }
    return deviceErrorOf(status);
}

std::int32_t DeviceLink::readStatusByte(const ::vxi11::GenericParms& args, std::uint8_t& statusByte)
{
    statusByte = 0;
    ViStatus status = setAttribute(VI_ATTR_TMO_VALUE, args.ioTimeout, m_timeout);
    ViUInt16 value = 0;
    if (status >= VI_SUCCESS) {
        status = waitingForLock(args.flags, args.lockTimeout,
                                [&] { return m_visa.viReadSTB(m_session, &value); });
    }
    statusByte = static_cast<std::uint8_t>(value & 0xFF);
    return deviceErrorOf(status);
}

// When the timeout cannot be set, the instrument is left alone and that error is returned;
// clear(), remote() and local() do the same.
std::int32_t DeviceLink::trigger(const ::vxi11::GenericParms& args)
{
    ViStatus status = setAttribute(VI_ATTR_TMO_VALUE, args.ioTimeout, m_timeout);
    if (status >= VI_SUCCESS) {
        status = waitingForLock(args.flags, args.lockTimeout, [&] {
            return m_visa.viAssertTrigger(m_session, VI_TRIG_PROT_DEFAULT);
        });
    }
    return deviceErrorOf(status);
}

std::int32_t DeviceLink::clear(const ::vxi11::GenericParms& args)
{
    ViStatus status = setAttribute(VI_ATTR_TMO_VALUE, args.ioTimeout, m_timeout);
    if (status >= VI_SUCCESS) {
        status =
            waitingForLock(args.flags, args.lockTimeout, [&] { return m_visa.viClear(m_session); });
    }
    return deviceErrorOf(status);
}

// Asserts REN and addresses the device, where local() sends it Go To Local through the same
// library call.
std::int32_t DeviceLink::remote(const ::vxi11::GenericParms& args)
{
    ViStatus status = setAttribute(VI_ATTR_TMO_VALUE, args.ioTimeout, m_timeout);
    if (status >= VI_SUCCESS) {
        status = waitingForLock(args.flags, args.lockTimeout, [&] {
            return m_visa.viGpibControlREN(m_session, VI_GPIB_REN_ASSERT_ADDRESS);
        });
    }
    return deviceErrorOf(status);
}

std::int32_t DeviceLink::local(const ::vxi11::GenericParms& args)
{
    ViStatus status = setAttribute(VI_ATTR_TMO_VALUE, args.ioTimeout, m_timeout);
    if (status >= VI_SUCCESS) {
        status = waitingForLock(args.flags, args.lockTimeout, [&] {
            return m_visa.viGpibControlREN(m_session, VI_GPIB_REN_ADDRESS_GTL);
        });
    }
    return deviceErrorOf(status);
}

// VISA counts nested locks, so a second viLock would outlast the client's single unlock; a link
// that holds the lock therefore takes no other.
std::int32_t DeviceLink::lock(const ::vxi11::LockParms& args)
{
    if (m_holdsLock) {
        return ::vxi11::NoError; // VXI-11 locks do not nest: a flood of them holds one
    }
    const bool mayWait = (args.flags & ::vxi11::kWaitLock) != 0 && args.lockTimeout > 0;
    const ViStatus status = mayWait
                                ? lockWithin(args.lockTimeout)
                                : m_visa.viLock(m_session, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr);
    if (status >= VI_SUCCESS) {
        m_holdsLock = true;
        return ::vxi11::NoError;
    }
    return status == VI_ERROR_TMO ? ::vxi11::DeviceLocked : deviceErrorOf(status);
}

std::int32_t DeviceLink::unlock()
{
    if (!m_holdsLock) {
        return ::vxi11::NoLockHeld;
    }
    const ViStatus status = m_visa.viUnlock(m_session);
    // When the library says the session holds no lock, the flag is cleared as well, so that the
    // two agree again; the client still hears NoLockHeld.
    if (status >= VI_SUCCESS || status == VI_ERROR_SESN_NLOCKED) {
        m_holdsLock = false;
    }
    return deviceErrorOf(status);
}

ViStatus BENCHTALK_VI_HANDLER_CALL DeviceLink::onServiceRequest(ViSession, ViEventType, ViEvent,
                                                                ViAddr user)
{
    static_cast<DeviceLink*>(user)->serviceRequested();
    return VI_SUCCESS;
}

// Sends with m_srqMutex held, so setInterrupts() cannot take the channel away in the middle. A
// request that comes while disabled or without a channel is dropped.
void DeviceLink::serviceRequested()
{
    const std::lock_guard lock(m_srqMutex);
    if (m_srqEnabled && m_interrupts) {
        m_interrupts->send(m_srqHandle);
    }
}

// Flag and handle are stored before the event is enabled, so a request that arrives right after
// finds them. The mutex is let go before the library calls, because the handler takes it too.
std::int32_t DeviceLink::enableServiceRequests(const ::vxi11::EnableSrqParms& args)
{
    {
        const std::lock_guard lock(m_srqMutex);
        m_srqEnabled = args.enable;
        m_srqHandle = args.handle;
    }
    if (!args.enable) {
        // The handler stays installed while events are off, so turning them on again needs only
        // viEnableEvent.
        if (m_handlerInstalled) {
            m_visa.viDisableEvent(m_session, VI_EVENT_SERVICE_REQ, VI_HNDLR);
        }
        return ::vxi11::NoError;
    }
    if (!m_handlerInstalled) {
        const ViStatus installed =
            m_visa.viInstallHandler(m_session, VI_EVENT_SERVICE_REQ, &onServiceRequest, this);
        if (installed < VI_SUCCESS) {
            return deviceErrorOf(installed);
        }
        m_handlerInstalled = true;
    }
    const ViStatus enabled = m_visa.viEnableEvent(m_session, VI_EVENT_SERVICE_REQ, VI_HNDLR, 0);
    if (enabled < VI_SUCCESS) {
        const std::lock_guard lock(m_srqMutex);
        m_srqEnabled = false;
        return deviceErrorOf(enabled);
    }
    return ::vxi11::NoError;
}

void DeviceLink::setInterrupts(std::shared_ptr<InterruptChannel> interrupts)
{
    const std::lock_guard lock(m_srqMutex);
    m_interrupts = std::move(interrupts);
}

} // namespace serve::vxi11srv
