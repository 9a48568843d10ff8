#include "hislip_session.h"

#include "serve_log.h"

#include <algorithm>
#include <thread>

namespace serve::hislip {

namespace {

// The largest answer piece read from the instrument at once, whatever both sides would take.
constexpr std::uint64_t kLargestAnswerPiece = std::uint64_t{1} << 20;
// A lock that is not to be had is asked for again in slices of this, so that a session that
// ends is never left waiting in the library.
constexpr std::chrono::milliseconds kLockSlice{100};
// How soon a message refused under another session's lock is tried again.
constexpr std::chrono::milliseconds kLockedRetry{5};
// AsyncLockResponse codes.
constexpr std::uint8_t kLockFailure = 0;
constexpr std::uint8_t kLockSuccess = 1;
constexpr std::uint8_t kLockSharedReleased = 2;
constexpr std::uint8_t kLockError = 3;
// The longest a status query waits for the message it follows to be handled.
constexpr std::chrono::milliseconds kStatusWait{1000};
// The status byte's message-available bit.
constexpr std::uint8_t kMessageAvailable = 0x10;
// What a service request's control code carries: the request bit of the status byte.
constexpr std::uint8_t kRequestService = 0x40;

std::string statusText(ViStatus status)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::uint64_t bigEndian64(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char byte : bytes) {
        value = (value << 8) | static_cast<std::uint8_t>(byte);
    }
    return value;
}

std::string toBigEndian64(std::uint64_t value)
{
    std::string bytes(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[7 - i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    }
    return bytes;
}

bool isDataLike(MessageType type)
{
    return type == MessageType::Data || type == MessageType::DataEnd ||
           type == MessageType::Trigger;
}

std::uint8_t unrecognized(MessageType type)
{
    return static_cast<std::uint8_t>(type) >= 128 ? kErrorUnrecognizedVendorType
                                                  : kErrorUnrecognizedType;
}

} // namespace

Session::Session(const ServeContext& context, const HislipOptions& options, std::uint16_t id,
                 const ServedInstrument& instrument, std::string peerHost, LockCensus census)
    : m_context(context), m_options(options), m_id(id), m_instrument(instrument),
      m_peerHost(std::move(peerHost)), m_census(std::move(census)),
      m_overlapped(options.prefersOverlapped)
{
}

Session::~Session() = default;

ViStatus Session::open()
{
    const VisaCalls& visa = m_context.visa;
    ViSession vi = VI_NULL;
    const auto openTimeout = static_cast<ViUInt32>(m_context.settings.openTimeout.count());
    const ViStatus status = visa.viOpen(
        m_context.resourceManager, m_instrument.resourceName.c_str(), VI_NULL, openTimeout, &vi);
    if (status < VI_SUCCESS) {
        return status;
    }
    enableEvents(vi);
    const std::lock_guard<std::mutex> held(m_mutex);
    m_vi = vi;
    return VI_SUCCESS;
}

ViStatus Session::enableEvents(ViSession vi)
{
    // An instrument without service requests is served all the same.
    const VisaCalls& visa = m_context.visa;
    if (visa.viInstallHandler(vi, VI_EVENT_SERVICE_REQ, &Session::onServiceRequest, this) <
        VI_SUCCESS) {
        return VI_ERROR_NSUP_OPER;
    }
    return visa.viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL);
}

ViStatus VI_CALL Session::onServiceRequest(ViSession, ViEventType, ViEvent, ViAddr session)
{
    if (const auto async = static_cast<Session*>(session)->asyncWire()) {
        async->send(MessageType::AsyncServiceRequest, kRequestService, 0);
    }
    return VI_SUCCESS;
}

ViSession Session::visaSession() const
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return m_vi;
}

std::shared_ptr<Wire> Session::asyncWire() const
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return m_async;
}

// A HiSLIP client's message waits while another session holds the instrument's lock, as an
// instrument holds it; the library refuses the call instead, so it is made again.
template <typename Call> ViStatus Session::whenUnlocked(Call call)
{
    for (;;) {
        const ViStatus status = call(visaSession());
        if (status != VI_ERROR_RSRC_LOCKED) {
            return status;
        }
        std::unique_lock<std::mutex> held(m_mutex);
        if (m_ended || m_clearing) {
            return status;
        }
        m_changed.wait_for(held, kLockedRetry);
    }
}

bool Session::attachAsync(std::shared_ptr<Wire> async)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    if (m_ended || m_async != nullptr) {
        return false;
    }
    m_async = std::move(async);
    m_asyncRunning = true;
    m_asyncAttached = true;
    m_changed.notify_all();
    return true;
}

void Session::end()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_ended = true;
    if (m_sync != nullptr) {
        m_sync->shut();
    }
    if (m_async != nullptr) {
        m_async->shut();
    }
    m_changed.notify_all();
}

bool Session::holdsLock() const
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return m_exclusiveLocks + m_sharedLocks > 0;
}

void Session::runSync(Wire& sync)
{
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_sync = &sync;
        if (m_ended) {
            sync.shut();
        }
    }
    const ServeSettings& settings = m_context.settings;
    const Clock::time_point asyncDue = Clock::now() + settings.clientTimeout;
    std::string payload;
    std::string why;
    for (;;) {
        std::optional<Clock::time_point> idleUntil;
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            if (!m_asyncAttached) {
                idleUntil = asyncDue; // a half-open session is not kept
            }
            setCaughtUp(!sync.buffered());
        }
        if (!sync.buffered()) {
            // The next message's bytes stay in the kernel until this channel is marked busy,
            // so a status query never finds it caught up with a message half taken.
            sync.awaitBytes(idleUntil);
        }
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            setCaughtUp(false);
        }
        Header header;
        const Received received = sync.readHeader(header, idleUntil);
        if (received == Received::Idle) {
            {
                const std::lock_guard<std::mutex> held(m_mutex);
                if (m_asyncAttached) {
                    continue; // it came during the wait
                }
            }
            sync.send(MessageType::FatalError, kFatalWithoutBothChannels, 0,
                      "the asynchronous channel was never opened");
            why = "no asynchronous channel";
            break;
        }
        if (received == Received::Malformed) {
            sync.send(MessageType::FatalError, kFatalPoorlyFormedHeader, 0, "not a HiSLIP header");
            why = "a malformed message";
            break;
        }
        if (received != Received::Message) {
            why = received == Received::TimedOut ? "a message left unfinished" : "";
            break;
        }
        if (header.payloadLength > settings.maxMessageBytes) {
            // Never held: thrown away as it comes, so the stream keeps its place.
            if (header.type != MessageType::Data && header.type != MessageType::DataEnd) {
                sync.send(MessageType::FatalError, kFatalPoorlyFormedHeader, 0,
                          "payload larger than the maximum message size");
                why = "an oversized message";
                break;
            }
            sync.send(MessageType::Error, kErrorMessageTooLarge, 0,
                      "message larger than the maximum message size");
            m_scanner.reset();
            if (!sync.discardPayload(header.payloadLength)) {
                why = "an oversized message left unfinished";
                break;
            }
            continue;
        }
        if (!sync.readPayload(payload, header.payloadLength)) {
            why = "a message left unfinished";
            break;
        }
        if (!handleSync(sync, header, payload)) {
            break;
        }
    }
    if (why.empty() && sync.stalled()) {
        why = "it stopped reading";
    }
    if (!why.empty()) {
        logLine("hislip: session " + std::to_string(m_id) + " from " + m_peerHost +
                " dropped: " + why);
    }

    // Neither thread may call on the VISA session once it is closed.
    std::unique_lock<std::mutex> held(m_mutex);
    m_ended = true;
    if (m_async != nullptr) {
        m_async->shut();
    }
    m_changed.wait(held, [&] { return !m_asyncRunning; });
    m_sync = nullptr;
    m_async.reset();
    const ViSession vi = m_vi;
    m_vi = VI_NULL;
    held.unlock();
    if (vi != VI_NULL) {
        m_context.visa.viClose(vi);
    }
}

bool Session::handleSync(Wire& sync, const Header& header, std::string& payload)
{
    const VisaCalls& visa = m_context.visa;
    if (header.type == MessageType::FatalError) {
        return false;
    }
    if (header.type == MessageType::Error) {
        return true; // the client disliked something; the session goes on
    }
    if (isDataLike(header.type)) {
        std::shared_ptr<Wire> async;
        bool clearing = false;
        bool overlapped = false;
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            async = m_async;
            clearing = m_clearing;
            overlapped = m_overlapped;
            if ((header.control & 1) != 0) {
                m_undelivered = false; // RMT-delivered
            }
        }
        if (async == nullptr) {
            sync.send(MessageType::FatalError, kFatalWithoutBothChannels, 0,
                      "the asynchronous channel is not open");
            return false;
        }
        if (clearing) {
            return true; // dropped until DeviceClearComplete
        }
        if (m_interruptPending && !overlapped) {
            m_interruptPending = false;
            sync.send(MessageType::Interrupted, 0, header.parameter);
            async->send(MessageType::AsyncInterrupted, 0, header.parameter);
        }
    }
    switch (header.type) {
    case MessageType::Data:
    case MessageType::DataEnd: {
        const bool end = header.type == MessageType::DataEnd;
        m_scanner.feed(payload);
        if (!writeToInstrument(payload, end)) {
            m_scanner.reset();
            handled(header.parameter, false);
            return true;
        }
        const bool asks = end && m_scanner.asksForAnswer();
        if (end) {
            m_scanner.reset();
        }
        handled(header.parameter, asks);
        if (asks) {
            answer(sync, header.parameter);
        }
        return true;
    }
    case MessageType::Trigger: {
        const ViStatus status = whenUnlocked(
            [&](ViSession vi) { return visa.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT); });
        handled(header.parameter, false);
        if (status < VI_SUCCESS) {
            logLine("hislip: session " + std::to_string(m_id) + ": trigger failed, " +
                    statusText(status));
        }
        return true;
    }
    case MessageType::DeviceClearComplete: {
        bool overlapped = false;
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            m_clearing = false;
            m_overlapped = (header.control & 1) != 0; // the client's choice
            m_undelivered = false;
            m_lastHandledId = kNoMessageId;
            overlapped = m_overlapped;
        }
        const ViStatus status = whenUnlocked([&](ViSession vi) { return visa.viClear(vi); });
        if (status < VI_SUCCESS) {
            logLine("hislip: session " + std::to_string(m_id) + ": device clear failed, " +
                    statusText(status));
        }
        m_scanner.reset();
        m_interruptPending = false;
        sync.send(MessageType::DeviceClearAcknowledge, overlapped ? 1 : 0, 0);
        return true;
    }
    default:
        sync.send(MessageType::Error, unrecognized(header.type), 0,
                  "not a synchronous channel message");
        return true;
    }
}

bool Session::writeToInstrument(std::string_view bytes, bool end)
{
    const VisaCalls& visa = m_context.visa;
    ViSession vi = VI_NULL;
    bool endSet = false;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        vi = m_vi;
        endSet = m_sendEnd == (end ? 1 : 0);
    }
    if (!endSet) {
        if (visa.viSetAttribute(vi, VI_ATTR_SEND_END_EN, end ? VI_TRUE : VI_FALSE) < VI_SUCCESS) {
            return false;
        }
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_vi == vi) {
            m_sendEnd = end ? 1 : 0;
        }
    }
    if (bytes.empty() && !end) {
        return true;
    }
    const ViStatus status = whenUnlocked([&](ViSession current) {
        ViUInt32 written = 0;
        return visa.viWrite(current, reinterpret_cast<ViConstBuf>(bytes.data()),
                            static_cast<ViUInt32>(bytes.size()), &written);
    });
    if (status < VI_SUCCESS) {
        logLine("hislip: session " + std::to_string(m_id) + ": write failed, " +
                statusText(status));
        return false;
    }
    return true;
}

void Session::handled(std::uint32_t messageId, bool answerDue)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_lastHandledId = messageId;
    if (answerDue && !m_overlapped) {
        // From now on the answer is on its way: the instrument's MAV goes with the read.
        m_undelivered = true;
    }
    m_changed.notify_all();
}

// An answer goes out a piece at a time, each read when the one before has gone. (Reading the
// next piece ahead, as a job of the library's, was measured slower on the simulated library:
// the job's hand-over costs more than the read it overlaps.)
void Session::answer(Wire& sync, std::uint32_t messageId)
{
    std::uint64_t pieceSize = std::min(m_context.settings.maxMessageBytes, kLargestAnswerPiece);
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_clientMaximum != 0) {
            pieceSize = std::min(pieceSize, m_clientMaximum);
        }
    }
    pieceSize = std::max<std::uint64_t>(pieceSize, 1);
    if (m_answerBuffer.size() != pieceSize) {
        m_answerBuffer.assign(static_cast<std::size_t>(pieceSize), '\0');
    }
    bool sentAny = false;
    for (;;) {
        const Piece piece = readPiece(sync);
        if (piece.cut) {
            return; // a device clear ended it; the client throws away what came before
        }
        if (piece.status < VI_SUCCESS) {
            if (sentAny) {
                sync.send(MessageType::DataEnd, 0, messageId); // the answer ends where it broke
            } else {
                const std::lock_guard<std::mutex> held(m_mutex);
                m_undelivered = false;
            }
            logLine("hislip: session " + std::to_string(m_id) + ": read failed, " +
                    statusText(piece.status));
            return;
        }
        const bool end = piece.status != VI_SUCCESS_MAX_CNT;
        if (!sync.send(end ? MessageType::DataEnd : MessageType::Data, 0, messageId,
                       std::string_view(m_answerBuffer.data(), piece.count)) ||
            end) {
            return;
        }
        sentAny = true;
        bool overlapped = false;
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            overlapped = m_overlapped;
        }
        if (!overlapped && sync.readable()) {
            // A new message before this answer was read: the rest is dropped, and the client
            // told so with that message's ID.
            drainAnswer();
            m_interruptPending = true;
            return;
        }
    }
}

void Session::setCaughtUp(bool caughtUp)
{
    if (m_caughtUp != caughtUp) {
        m_caughtUp = caughtUp;
        m_changed.notify_all();
    }
}

Session::Piece Session::readPiece(const Wire& sync)
{
    const VisaCalls& visa = m_context.visa;
    ViSession vi = VI_NULL;
    std::uint64_t cuts = 0;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_clearing || m_ended) {
            return {VI_ERROR_ABORT, 0, true};
        }
        vi = m_vi;
        cuts = m_cuts;
        m_reading = true;
        setCaughtUp(!sync.buffered()); // the message asking is handled
    }
    ViUInt32 count = 0;
    ViStatus status = VI_SUCCESS;
    for (;;) {
        // Another session's lock taken since the query went: the answer waits for it too.
        status = visa.viRead(vi, reinterpret_cast<ViBuf>(m_answerBuffer.data()),
                             static_cast<ViUInt32>(m_answerBuffer.size()), &count);
        if (status != VI_ERROR_RSRC_LOCKED) {
            break;
        }
        std::unique_lock<std::mutex> held(m_mutex);
        if (m_ended || m_clearing) {
            break;
        }
        m_changed.wait_for(held, kLockedRetry);
    }
    const std::lock_guard<std::mutex> held(m_mutex);
    m_reading = false;
    setCaughtUp(false);
    m_changed.notify_all();
    return {status, count, m_cuts != cuts || m_clearing};
}

void Session::drainAnswer()
{
    const VisaCalls& visa = m_context.visa;
    for (;;) {
        ViUInt32 count = 0;
        const ViStatus status =
            visa.viRead(visaSession(), reinterpret_cast<ViBuf>(m_answerBuffer.data()),
                        static_cast<ViUInt32>(m_answerBuffer.size()), &count);
        if (status != VI_SUCCESS_MAX_CNT) {
            return;
        }
    }
}

void Session::runAsync(Wire& async)
{
    const ServeSettings& settings = m_context.settings;
    std::string payload;
    for (;;) {
        Header header;
        const Received received = async.readHeader(header);
        if (received == Received::Malformed) {
            async.send(MessageType::FatalError, kFatalPoorlyFormedHeader, 0, "not a HiSLIP header");
            break;
        }
        if (received != Received::Message) {
            break;
        }
        if (header.payloadLength > settings.maxMessageBytes) {
            async.send(MessageType::FatalError, kFatalPoorlyFormedHeader, 0,
                       "payload larger than the maximum message size");
            break;
        }
        if (!async.readPayload(payload, header.payloadLength)) {
            break;
        }
        if (!handleAsync(async, header, payload)) {
            break;
        }
    }
    if (async.stalled()) {
        logLine("hislip: session " + std::to_string(m_id) + " from " + m_peerHost +
                " dropped: it stopped reading its asynchronous channel");
    }
    // The synchronous thread closes the session once this one has left; a read it has under
    // way is ended now rather than at its time-out. No other thread calls on the session
    // then, so its handle cannot go to another session while in use.
    ViSession reading = VI_NULL;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_ended = true;
        if (m_sync != nullptr) {
            m_sync->shut();
        }
        if (m_reading) {
            reading = m_vi;
            m_vi = VI_NULL;
            ++m_cuts;
        }
    }
    if (reading != VI_NULL) {
        m_context.visa.viClose(reading);
    }
    const std::lock_guard<std::mutex> held(m_mutex);
    m_asyncRunning = false;
    m_async = nullptr;
    m_changed.notify_all();
}

bool Session::handleAsync(Wire& async, const Header& header, const std::string& payload)
{
    const VisaCalls& visa = m_context.visa;
    switch (header.type) {
    case MessageType::FatalError:
        return false;
    case MessageType::Error:
        return true;
    case MessageType::AsyncMaximumMessageSize: {
        if (payload.size() != 8) {
            async.send(MessageType::FatalError, kFatalPoorlyFormedHeader, 0,
                       "a maximum message size is 8 bytes");
            return false;
        }
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            m_clientMaximum = bigEndian64(payload);
        }
        return async.send(MessageType::AsyncMaximumMessageSizeResponse, 0, 0,
                          toBigEndian64(m_context.settings.maxMessageBytes));
    }
    case MessageType::AsyncDeviceClear:
        deviceClear(async);
        return true;
    case MessageType::AsyncStatusQuery: {
        bool undelivered = false;
        {
            // The status after the client's last message: the channels are not in step, so
            // the query waits (briefly) for that message to reach the instrument.
            // (Clients name either their last message or the next one, so the ID alone cannot
            // tell; a synchronous channel with nothing left to handle can.)
            std::unique_lock<std::mutex> held(m_mutex);
            const std::uint32_t named = header.parameter;
            m_changed.wait_for(held, kStatusWait, [&] {
                return m_ended || m_lastHandledId == named ||
                       (m_caughtUp && (m_sync == nullptr || !m_sync->bytesWaiting()));
            });
            if ((header.control & 1) != 0) {
                m_undelivered = false;
            }
            undelivered = m_undelivered && !m_overlapped;
        }
        ViUInt16 statusByte = 0;
        const ViStatus status = visa.viReadSTB(visaSession(), &statusByte);
        if (status < VI_SUCCESS) {
            return async.send(MessageType::Error, kErrorUnidentified, 0,
                              "the status byte could not be read: " + statusText(status));
        }
        const auto reported =
            static_cast<std::uint8_t>((statusByte & 0xFF) | (undelivered ? kMessageAvailable : 0));
        return async.send(MessageType::AsyncStatusResponse, reported, 0);
    }
    case MessageType::AsyncLock:
        if (header.control == 0) {
            unlock(async);
        } else {
            lock(async, header, payload);
        }
        return true;
    case MessageType::AsyncLockInfo: {
        ViAccessMode state = VI_NO_LOCK;
        visa.viGetAttribute(visaSession(), VI_ATTR_RSRC_LOCK_STATE, &state);
        unsigned holders = m_census(m_instrument.resourceName);
        if (state != VI_NO_LOCK) {
            holders = std::max(holders, 1u); // a local program's lock counts too
        }
        return async.send(MessageType::AsyncLockInfoResponse, state == VI_EXCLUSIVE_LOCK ? 1 : 0,
                          holders);
    }
    case MessageType::AsyncRemoteLocalControl: {
        if (header.control > VI_GPIB_REN_ADDRESS_GTL) {
            return async.send(MessageType::Error, kErrorUnrecognizedControl, 0,
                              "no such remote/local request");
        }
        const ViStatus status = visa.viGpibControlREN(visaSession(), header.control);
        if (status < VI_SUCCESS) {
            return async.send(MessageType::Error, kErrorUnidentified, 0,
                              "the remote/local request failed: " + statusText(status));
        }
        return async.send(MessageType::AsyncRemoteLocalResponse, 0, 0);
    }
    default:
        return async.send(MessageType::Error, unrecognized(header.type), 0,
                          "not an asynchronous channel message");
    }
}

void Session::lock(Wire& async, const Header& header, const std::string& payload)
{
    const VisaCalls& visa = m_context.visa;
    const bool exclusive = payload.empty();
    if (payload.size() >= 256 || payload.find('\0') != std::string::npos) {
        async.send(MessageType::AsyncLockResponse, kLockError, 0);
        return;
    }
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(header.parameter);
    for (;;) {
        const ViSession vi = visaSession();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), kLockSlice);
        ViChar granted[256] = {};
        const ViStatus status =
            visa.viLock(vi, exclusive ? VI_EXCLUSIVE_LOCK : VI_SHARED_LOCK,
                        static_cast<ViUInt32>(slice.count()), exclusive ? nullptr : payload.c_str(),
                        exclusive ? nullptr : granted);
        if (status >= VI_SUCCESS) {
            {
                const std::lock_guard<std::mutex> held(m_mutex);
                ++(exclusive ? m_exclusiveLocks : m_sharedLocks);
            }
            async.send(MessageType::AsyncLockResponse, kLockSuccess, 0);
            return;
        }
        bool ended = false;
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            ended = m_ended;
        }
        if (ended) {
            return;
        }
        if (status != VI_ERROR_TMO || Clock::now() >= due) {
            async.send(MessageType::AsyncLockResponse,
                       status == VI_ERROR_TMO ? kLockFailure : kLockError, 0);
            return;
        }
    }
}

void Session::unlock(Wire& async)
{
    std::uint8_t released = kLockError;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        // The library lets an exclusive lock go first, as this does.
        if (m_exclusiveLocks > 0) {
            released = kLockSuccess;
        } else if (m_sharedLocks > 0) {
            released = kLockSharedReleased;
        }
    }
    if (released != kLockError && m_context.visa.viUnlock(visaSession()) >= VI_SUCCESS) {
        const std::lock_guard<std::mutex> held(m_mutex);
        --(released == kLockSuccess ? m_exclusiveLocks : m_sharedLocks);
    } else {
        released = kLockError;
    }
    async.send(MessageType::AsyncLockResponse, released, 0);
}

void Session::deviceClear(Wire& async)
{
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_clearing = true;
        m_changed.notify_all(); // a read waiting out another session's lock gives up
    }
    endReadUnderWay();
    async.send(MessageType::AsyncDeviceClearAcknowledge, m_options.prefersOverlapped ? 1 : 0, 0);
}

void Session::endReadUnderWay()
{
    // A read under way waits for the instrument and so cannot be cleared; viTerminate of every
    // call cuts it and leaves the session (and its locks) as it was. One that comes just
    // before the read enters the library cuts nothing, so it is raised again until the read
    // has returned; once m_clearing is set no new read begins.
    constexpr auto kTerminateAgain = std::chrono::milliseconds(20);
    std::unique_lock<std::mutex> held(m_mutex);
    while (m_reading) {
        const ViSession vi = m_vi;
        held.unlock();
        m_context.visa.viTerminate(vi, VI_NULL, VI_NULL);
        held.lock();
        m_changed.wait_for(held, kTerminateAgain, [this] { return !m_reading; });
    }
}

} // namespace serve::hislip
