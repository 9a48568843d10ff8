/*
 * Turns the calls of one session into HiSLIP messages and the server's answers back into bytes and
 * VISA statuses. Writes and triggers first pass prepareToSend(), which brings a changed mode or
 * message size into force, and then sendOnSync(), which numbers each message. Reads run through
 * fill(), which asks nextHeader() for the next data message and keeps its place between calls, so
 * a later read goes on where the last one stopped. Status, lock, remote and clear requests use the
 * asynchronous channel. The calls that exchange messages test m_lost first, and settle() makes a
 * loss final; m_cut ends waits from outside.
 */
#include "hislip_connection.h"

#include "hislip_log.h"
#include "visa_extended_api.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>

namespace tcpip::hislip {

namespace {

// FatalError and Error codes this client sends.
constexpr std::uint8_t kPoorlyFormedHeader = 1;
// AsyncLockResponse codes.
constexpr std::uint8_t kLockFailed = 0;
constexpr std::uint8_t kLockError = 3;
// How long an unlock, or the FatalError sent before giving up, may take of a session whose
// call has no time-out of its own.
constexpr std::chrono::milliseconds kHousekeeping{2000};
// A lock's answer may come a little after the server's own wait ends.
constexpr std::chrono::milliseconds kLockAnswerMargin{200};
// No message this client sends is larger, whatever the server takes: one send each.
constexpr std::uint64_t kLargestPiece = std::uint64_t{1} << 20;
// Longer texts are cut to this for the log; receivePayload() skips the rest, so the channel still
// ends up at the next header.
constexpr std::size_t kLargestErrorText = 1024;
// The first allocation of read(), which grows fourfold from here as long as the answer fills it.
constexpr std::size_t kFirstReadStep = 65536;

bool isData(MessageType type)
{
    return type == MessageType::Data || type == MessageType::DataEnd;
}

} // namespace

// The members are built in the order the header declares them, so m_state is already in place when
// m_agreedKb reads it. Starting from the state's own figure means the first message exchanges no
// sizes unless the attribute has been changed since.
HislipConnection::HislipConnection(Opened opened)
    : m_resourceName(std::move(opened.resourceName)), m_state(std::move(opened.state)),
      m_sync(std::move(opened.sync)),
      m_async(std::make_unique<AsyncChannel>(std::move(opened.async), m_lost)),
      m_serverMaximum(opened.serverMaximum), m_agreedKb(m_state->maximumMessageKb)
{
}

HislipConnection::~HislipConnection()
{
    m_async.reset(); // its reader first, then both connections close
}

InstrumentDescription HislipConnection::describe() const
{
    InstrumentDescription description;
    description.resourceName = m_resourceName;
    description.capabilities.statusByte = true;
    description.capabilities.trigger = true;
    description.capabilities.remoteLocal = true;
    description.capabilities.serviceRequests = true;
    description.capabilities.dropsUnreadAnswer = true;
    // The attributes are given the same state object that setBusAttribute() and clearHandshake()
    // write to.
    description.attributes = std::make_shared<HislipAttributes>(m_state);
    return description;
}

// Once the session is lost even a success becomes VI_ERROR_CONN_LOST, so a call that was running
// while another one lost the connection reports the loss too.
ViStatus HislipConnection::settle(ViStatus status)
{
    if (status == VI_ERROR_CONN_LOST || lost()) {
        loseConnection();
        return VI_ERROR_CONN_LOST;
    }
    return status;
}

void HislipConnection::loseConnection()
{
    // Set before the shutdowns, so a thread they wake finds the session already lost. The sockets
    // are shut down here but not closed: the descriptors stay valid for a call still using them,
    // until the destructor closes both connections.
    m_lost = true;
    ::shutdown(m_sync->stream().descriptor(), SHUT_RDWR);
    m_async->shutDown();
}

// Writing.

ViStatus HislipConnection::sendOnSync(MessageType type, std::string_view payload,
                                      const Deadline& deadline)
{
    const std::uint32_t id = m_nextId;
    // takeDelivered() clears the flag as it reads it, so one finished answer is reported to the
    // server once.
    const Header header{type, takeDelivered(), id, payload.size()};
    const ViStatus status = m_sync->send(header, payload, deadline, &m_cut);
    // A message that never started gives its id to the next one. One that started keeps it,
    // because the server will see that id when the channel sends the rest.
    if (status == VI_SUCCESS || m_sync->begun()) { // a begun one goes out whole, later
        m_lastSentId = id;
        // Ids go up in twos and wrap as unsigned numbers do: 0xFFFFFFFE is followed by 0.
        m_nextId = id + 2;
    }
    return status;
}

ViStatus HislipConnection::prepareToSend(const Deadline& deadline)
{
    // Runs before the first message of every write and trigger, under the caller's deadline, and a
    // failure here means the message itself is not sent.
    if (m_state->overlapWanted != m_state->overlapped) {
        // The mode changes at a device clear only.
        if (const ViStatus status = clearHandshake(deadline); status != VI_SUCCESS) {
            return status;
        }
    }
    // m_agreedKb changes only when the exchange succeeds, so a failed one is tried again before
    // the next message.
    if (m_state->maximumMessageKb != m_agreedKb) {
        if (const ViStatus status = exchangeMaximumMessageSize(deadline); status != VI_SUCCESS) {
            return status;
        }
    }
    if (!m_state->overlapped) {
        // A new message drops what is left of the last answer, as the server does.
        m_buffered.clear();
        m_bufferedAt = 0;
        // The rest of the payload is still on the connection. Reading it here would make a write
        // wait for incoming bytes, so it is only marked, and fill() skips it at the next read. In
        // overlapped mode earlier answers stay readable, and none of this applies.
        m_messageStale = m_inMessage;
    }
    return VI_SUCCESS;
}

ViStatus HislipConnection::write(std::string_view bytes, bool endOfMessage,
                                 std::chrono::milliseconds timeout)
{
    return writeCounted(bytes, endOfMessage, timeout).status;
}

InstrumentConnection::WriteCount HislipConnection::writeCounted(std::string_view bytes,
                                                                bool endOfMessage,
                                                                std::chrono::milliseconds timeout)
{
    if (lost()) {
        return {VI_ERROR_CONN_LOST, 0};
    }
    // One deadline covers the preparation and all the pieces together, not each of them.
    const Deadline deadline(timeout);
    if (const ViStatus status = prepareToSend(deadline); status != VI_SUCCESS) {
        return {settle(status), 0};
    }
    // Whether the server counts its largest message with the header or without, this fits.
    const std::size_t piece = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(m_serverMaximum, kHeaderSize + 1, kLargestPiece) - kHeaderSize);
    std::size_t sent = 0;
    // The test stands at the end so that an empty write with endOfMessage still sends one empty
    // DataEnd. The clamp keeps a piece at one byte or more even for a server maximum of 0, so each
    // turn moves forward. With a server maximum of 1048576 and a 16-byte header a piece is 1048560
    // bytes, and 2000000 bytes go as 1048560 and then 951440.
    do {
        const std::size_t size = std::min(piece, bytes.size() - sent);
        const bool last = sent + size == bytes.size();
        if (size == 0 && !endOfMessage) {
            break; // nothing to send, and no END to mark
        }
        // Only the last piece may carry the END; marking an earlier one would split the program's
        // message in two for the instrument.
        const MessageType type = last && endOfMessage ? MessageType::DataEnd : MessageType::Data;
        // Each piece takes an id of its own, so m_lastSentId ends at that of the final piece, the
        // one nextHeader() compares answers with.
        const ViStatus status = sendOnSync(type, bytes.substr(sent, size), deadline);
        if (status != VI_SUCCESS) {
            // The count covers pieces sent in full. One that stopped part-way is not in it, though
            // the channel finishes that one before anything else goes out.
            return {settle(status), sent};
        }
        sent += size;
    } while (sent < bytes.size());
    return {VI_SUCCESS, sent};
}

ViStatus HislipConnection::assertTrigger(std::chrono::milliseconds timeout)
{
    if (lost()) {
        return VI_ERROR_CONN_LOST;
    }
    const Deadline deadline(timeout);
    if (const ViStatus status = prepareToSend(deadline); status != VI_SUCCESS) {
        return settle(status);
    }
    // A trigger travels on the synchronous channel and takes an id like data, so it keeps its
    // place among the writes, and the next answer is matched against its id.
    return settle(sendOnSync(MessageType::Trigger, {}, deadline));
}

// Reading.

ViStatus HislipConnection::nextHeader(const Deadline& deadline)
{
    // Goes round until a header opens a data message that counts, then leaves its payload unread
    // and described by m_inMessage, m_messageEnds and m_payloadLeft. The payload before it must be
    // used up already, since the next bytes are taken for a header.
    for (;;) {
        const Channel::Received received = m_sync->receiveHeader(deadline, &m_cut);
        if (received.status == VI_ERROR_IO) {
            // Not HiSLIP, or the stream lost its place: nothing after it can be trusted.
            const Header fatal{MessageType::FatalError, kPoorlyFormedHeader, 0, 0};
            // No cut is passed, so a cancelled call does not stop this last message, and its
            // result is ignored because the connection is given up either way.
            m_sync->send(fatal, {}, deadline.within(kHousekeeping), nullptr);
            loseConnection();
            return VI_ERROR_CONN_LOST;
        }
        if (received.status != VI_SUCCESS) {
            // After a time-out or a cut the channel keeps the part of the header it has, and the
            // next read goes on from there.
            return received.status;
        }
        const Header& header = received.header;
        std::uint64_t length = header.payloadLength;
        if (isData(header.type)) {
            // In synchronized mode only the answer to the last message counts; the others'
            // answers were dropped by the server, or are stale.
            const bool current = m_state->overlapped || header.parameter == m_lastSentId ||
                                 header.parameter == kAnyMessageId;
            // Say ids 100 and 102 were sent, the latter last: in synchronized mode Data with 100
            // falls through to be skipped, while 102 or kAnyMessageId is taken. In overlapped mode
            // every answer counts, whatever its id.
            if (current) {
                m_inMessage = true;
                m_messageEnds = header.type == MessageType::DataEnd;
                m_messageStale = false;
                m_payloadLeft = length;
                return VI_SUCCESS;
            }
        } else if (header.type == MessageType::FatalError || header.type == MessageType::Error) {
            // An Error: the server dropped a message it could not take, and goes on.
            const Channel::Payload text =
                m_sync->receivePayload(length, kLargestErrorText, deadline, &m_cut);
            const bool fatal = header.type == MessageType::FatalError;
            logServerMessage(fatal ? "FatalError" : "Error", header.control, text.bytes);
            // VI_ERROR_IO means the length was too large for a text and none of it was read, so
            // the channel no longer stands at a header. That ends the session just as a FatalError
            // does.
            if (fatal || text.status == VI_ERROR_IO) {
                loseConnection();
                return VI_ERROR_CONN_LOST;
            }
            if (text.status != VI_SUCCESS) {
                return text.status;
            }
            continue;
        }
        // Stale data comes through here as well and may be of any length, hence the second test of
        // the type.
        if (!isData(header.type) && length > kLargestControlPayload) {
            loseConnection(); // no message this long but data: the stream lost its place
            return VI_ERROR_CONN_LOST;
        }
        // Interrupted, a stale answer, a type this client does not know: skipped.
        if (const ViStatus status = m_sync->skip(length, deadline, &m_cut); status != VI_SUCCESS) {
            return status;
        }
    }
}

InstrumentConnection::ReadCount HislipConnection::fill(std::span<char> into,
                                                       const Deadline& deadline)
{
    // Both settings are copied once, so a change made from another thread during a read takes
    // effect at the next one and cannot split this one between two rules.
    const char termChar = m_termChar;
    const bool termCharEnabled = m_termCharEnabled;
    std::size_t count = 0;
    // Kept bytes were already taken off m_payloadLeft when they arrived, so a count of 0 there
    // does not prove that the program has seen everything; the buffer must be empty too.
    const auto messageDone = [&] {
        return m_inMessage && m_messageEnds && m_payloadLeft == 0 && m_bufferedAt == 0 &&
               m_buffered.empty();
    };
    const auto finish = [&] {
        m_inMessage = false;
        m_delivered = true; // the whole answer reached the program
        return ReadCount{VI_SUCCESS, count};
    };
    // Each turn takes the first case that applies, and the order is the order of the bytes: those
    // kept from an earlier receive, then the payload still on the connection, then the next
    // header. A stale message is dropped before its payload could be taken for an answer.
    for (;;) {
        if (m_bufferedAt < m_buffered.size()) {
            std::size_t size = std::min(m_buffered.size() - m_bufferedAt, into.size() - count);
            const char* from = m_buffered.data() + m_bufferedAt;
            bool atTerm = false;
            if (termCharEnabled) {
                if (const void* at = std::memchr(from, termChar, size)) {
                    size = static_cast<std::size_t>(static_cast<const char*>(at) - from) + 1;
                    atTerm = true;
                }
            }
            std::memcpy(into.data() + count, from, size);
            count += size;
            m_bufferedAt += size;
            if (m_bufferedAt == m_buffered.size()) {
                m_buffered.clear();
                m_bufferedAt = 0;
            }
            // The end of the message is tested before the termination character and the full
            // buffer. An answer whose last byte is the termination character, or exactly fills the
            // caller's memory, therefore returns VI_SUCCESS and leaves nothing for another read.
            if (messageDone()) {
                return finish();
            }
            if (atTerm) {
                return {VI_SUCCESS_TERM_CHAR, count};
            }
            if (count == into.size()) {
                return {VI_SUCCESS_MAX_CNT, count};
            }
            continue;
        }
        if (m_inMessage && m_messageStale) {
            // skip() counts m_payloadLeft down itself, so if a time-out stops it here the next
            // read skips only what remains.
            if (const ViStatus status = m_sync->skip(m_payloadLeft, deadline, &m_cut);
                status != VI_SUCCESS) {
                return {settle(status), count};
            }
            m_inMessage = false;
            m_messageStale = false;
            continue;
        }
        if (m_inMessage && m_payloadLeft > 0) {
            if (count == into.size()) {
                return {VI_SUCCESS_MAX_CNT, count};
            }
            // Never more than this message's payload, so the following header is left for
            // nextHeader(). The smaller value is found in 64 bits before it is narrowed, as a
            // payload may be larger than a size_t can hold on some platforms.
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_payloadLeft, into.size() - count));
            const TcpStream::Received got =
                m_sync->receiveSome(into.subspan(count, want), deadline, &m_cut);
            // Counted before the status is looked at, because a receive can bring bytes and a
            // failure together; those bytes are also in the count returned with the failure.
            m_payloadLeft -= got.count;
            bool atTerm = false;
            if (termCharEnabled && got.count > 0) {
                char* from = into.data() + count;
                if (void* at = std::memchr(from, termChar, got.count)) {
                    const std::size_t upTo =
                        static_cast<std::size_t>(static_cast<char*>(at) - from) + 1;
                    // Nothing is overwritten, since kept bytes are used up before this branch is
                    // reached. If "12\n34\n" arrives with '\n' as the termination character, upTo
                    // is 3: the caller gets "12\n" with VI_SUCCESS_TERM_CHAR, and "34\n" waits
                    // here. The next read returns that, with VI_SUCCESS if it ends the message.
                    m_buffered.assign(from + upTo, got.count - upTo); // for the next read
                    m_bufferedAt = 0;
                    count += upTo;
                    atTerm = true;
                } else {
                    count += got.count;
                }
            } else {
                count += got.count;
            }
            if (got.status != VI_SUCCESS) {
                return {settle(got.status), count};
            }
            if (messageDone()) {
                return finish();
            }
            if (atTerm) {
                return {VI_SUCCESS_TERM_CHAR, count};
            }
            continue;
        }
        if (m_inMessage && m_messageEnds) {
            return finish(); // an empty DataEnd, or one whose end the last read reached
        }
        m_inMessage = false; // a Data piece is over: its answer goes on in the next message
        // Tested before the next header is asked for, so a read that is already full returns at
        // once and does not wait for a message the server may not have sent yet.
        if (count == into.size()) {
            return {VI_SUCCESS_MAX_CNT, count};
        }
        if (const ViStatus status = nextHeader(deadline); status != VI_SUCCESS) {
            return {settle(status), count};
        }
    }
}

InstrumentConnection::ReadCount HislipConnection::readInto(std::span<char> buffer,
                                                           std::chrono::milliseconds timeout)
{
    if (lost()) {
        return {VI_ERROR_CONN_LOST, 0};
    }
    const Deadline deadline(timeout);
    return fill(buffer, deadline);
}

InstrumentConnection::ReadResult HislipConnection::read(std::size_t maxBytes,
                                                        std::chrono::milliseconds timeout)
{
    if (lost()) {
        return {VI_ERROR_CONN_LOST, {}};
    }
    const Deadline deadline(timeout);
    // A large count does not allocate all of itself for a short answer.
    ReadResult result;
    std::size_t have = 0;
    // For a maxBytes of 1000000 the buffer grows from 65536 to 262144 and then to 1000000, each
    // step only after the one before was filled and the message had not ended.
    std::size_t capacity = std::min(maxBytes, kFirstReadStep);
    for (;;) {
        result.data.resize(capacity);
        // Each turn continues the same message under the same deadline, which works because fill()
        // keeps its place in the members.
        const ReadCount got =
            fill(std::span<char>(result.data).subspan(have, capacity - have), deadline);
        have += got.count;
        result.status = got.status;
        if (got.status != VI_SUCCESS_MAX_CNT || capacity == maxBytes) {
            break;
        }
        capacity = std::min(maxBytes, capacity * 4);
    }
    // Cuts off the unused tail; bytes that came before a time-out or another failure are kept and
    // returned with that status.
    result.data.resize(have);
    return result;
}

void HislipConnection::setReadTermination(const ReadTermination& termination)
{
    m_termChar = termination.termChar;
    m_termCharEnabled = termination.termCharEnabled;
}

// The asynchronous channel's requests.

ViStatus HislipConnection::clearHandshake(const Deadline& deadline)
{
    // The server must acknowledge on the asynchronous channel before the synchronous one is
    // drained and DeviceClearComplete is sent. The statuses returned are raw, and the callers pass
    // them through settle().
    const AsyncChannel::Response acknowledged =
        m_async->request({MessageType::AsyncDeviceClear, 0, 0, 0}, {},
                         MessageType::AsyncDeviceClearAcknowledge, deadline, &m_cut);
    if (acknowledged.status != VI_SUCCESS) {
        return acknowledged.status;
    }
    // What the server sent before it cleared is dropped: the rest of the message under way,
    // then every message up to its acknowledge of the wanted mode.
    if (m_inMessage) {
        if (const ViStatus status = m_sync->skip(m_payloadLeft, deadline, &m_cut);
            status != VI_SUCCESS) {
            return status;
        }
    }
    m_inMessage = false;
    m_buffered.clear();
    m_bufferedAt = 0;
    const std::uint8_t wanted = m_state->overlapWanted ? 1 : 0;
    if (const ViStatus status =
            m_sync->send({MessageType::DeviceClearComplete, wanted, 0, 0}, {}, deadline, &m_cut);
        status != VI_SUCCESS) {
        return status;
    }
    for (;;) {
        const Channel::Received received = m_sync->receiveHeader(deadline, &m_cut);
        if (received.status != VI_SUCCESS) {
            // A bad header here becomes a lost connection, so that settle() closes the session and
            // no later call reads on from an unknown place.
            return received.status == VI_ERROR_IO ? VI_ERROR_CONN_LOST : received.status;
        }
        if (received.header.type == MessageType::FatalError) {
            return VI_ERROR_CONN_LOST;
        }
        std::uint64_t length = received.header.payloadLength;
        if (const ViStatus status = m_sync->skip(length, deadline, &m_cut); status != VI_SUCCESS) {
            return status;
        }
        if (received.header.type == MessageType::DeviceClearAcknowledge) {
            // The mode in force is the one the server acknowledges, not the one that was asked
            // for.
            m_state->overlapped = (received.header.control & 1) != 0;
            break;
        }
    }
    // Numbering starts again as in a new session, with m_lastSentId one step behind the first id,
    // and a delivery not yet reported is forgotten with the answers that were dropped.
    m_nextId = kFirstMessageId;
    m_lastSentId = kFirstMessageId - 2;
    m_delivered = false;
    return VI_SUCCESS;
}

ViStatus HislipConnection::clear(std::chrono::milliseconds timeout)
{
    if (lost()) {
        return VI_ERROR_CONN_LOST;
    }
    return settle(clearHandshake(Deadline(timeout)));
}

ViStatus HislipConnection::exchangeMaximumMessageSize(const Deadline& deadline)
{
    // Read once, so that m_agreedKb records the size the server was really told. If the attribute
    // changes during the exchange, the two differ and the next message starts another.
    const std::uint32_t kb = m_state->maximumMessageKb;
    std::string size(8, '\0');
    const std::uint64_t bytes = std::uint64_t{kb} * 1024;
    for (std::size_t i = 0; i < 8; ++i) {
        // Most significant byte first: 1024 KB is 1048576 bytes, 0x100000, sent as 00 00 00 00 00
        // 10 00 00.
        size[7 - i] = static_cast<char>((bytes >> (8 * i)) & 0xFFu);
    }
    const AsyncChannel::Response response =
        m_async->request({MessageType::AsyncMaximumMessageSize, 0, 0, size.size()}, size,
                         MessageType::AsyncMaximumMessageSizeResponse, deadline, &m_cut);
    if (response.status != VI_SUCCESS) {
        return response.status;
    }
    std::uint64_t serverMaximum = 0;
    for (const char byte : response.payload.substr(0, 8)) {
        // The cast is needed where char is signed: a byte of 0x80 would otherwise be extended with
        // ones and spoil the higher bytes.
        serverMaximum = (serverMaximum << 8) | static_cast<std::uint8_t>(byte);
    }
    m_serverMaximum = serverMaximum;
    m_agreedKb = kb;
    return VI_SUCCESS;
}

ViStatus HislipConnection::readStatusByte(std::uint8_t& statusByte,
                                          std::chrono::milliseconds timeout)
{
    if (lost()) {
        return VI_ERROR_CONN_LOST;
    }
    // The query reports a delivered answer itself and so uses up the flag; the next message on the
    // synchronous channel then does not repeat it.
    const AsyncChannel::Response response =
        m_async->request({MessageType::AsyncStatusQuery, takeDelivered(), m_lastSentId, 0}, {},
                         MessageType::AsyncStatusResponse, Deadline(timeout), &m_cut);
    if (response.status != VI_SUCCESS) {
        return settle(response.status);
    }
    // The status byte comes in the header's control field. The caller's variable is written on
    // success only.
    statusByte = response.header.control;
    return VI_SUCCESS;
}

ViStatus HislipConnection::remote(RemoteRequest request, std::chrono::milliseconds timeout)
{
    if (lost()) {
        return VI_ERROR_CONN_LOST;
    }
    // The control codes of AsyncRemoteLocalControl.
    std::uint8_t code = 0;
    switch (request) {
    case RemoteRequest::DeassertRen:
        code = 0;
        break;
    case RemoteRequest::AssertRen:
        code = 1;
        break;
    case RemoteRequest::LocalLockout:
        code = 4;
        break;
    case RemoteRequest::GoToLocal:
        code = 6;
        break;
    }
    // The id of the last message sent ties the request to the messages before it, although it
    // travels on the other connection and could overtake them.
    const AsyncChannel::Response response =
        m_async->request({MessageType::AsyncRemoteLocalControl, code, m_lastSentId, 0}, {},
                         MessageType::AsyncRemoteLocalResponse, Deadline(timeout), &m_cut);
    return settle(response.status);
}

ViStatus HislipConnection::lockDevice(ViAccessMode type, std::string_view key,
                                      std::chrono::milliseconds timeout)
{
    if (lost()) {
        return VI_ERROR_CONN_LOST;
    }
    // An exclusive lock has no key; a shared one is shared with whoever names the same key.
    const std::string_view lockKey = type == VI_SHARED_LOCK ? key : std::string_view{};
    // Capped before it is narrowed to the 32 bits of the message parameter, so a longer time-out
    // cannot wrap round to a short wait.
    const std::uint32_t serverWait = static_cast<std::uint32_t>(
        std::min<std::chrono::milliseconds::rep>(timeout.count(), kWaitForever.count()));
    // With a time-out of 5000 ms the server waits 5000 and this side 5200, so the server's refusal
    // still arrives as the answer to this request. An endless wait gets no margin added.
    const Deadline deadline(timeout >= kWaitForever ? kWaitForever : timeout + kLockAnswerMargin);
    const AsyncChannel::Response response =
        m_async->request({MessageType::AsyncLock, 1, serverWait, lockKey.size()}, lockKey,
                         MessageType::AsyncLockResponse, deadline, &m_cut);
    if (response.status != VI_SUCCESS) {
        return settle(response.status);
    }
    switch (response.header.control) {
    case kLockFailed:
        return VI_ERROR_TMO; // another program held it for the whole time-out
    case kLockError:
        return VI_ERROR_RSRC_LOCKED;
    // Every code other than the two above counts as a granted lock.
    default:
        return VI_SUCCESS;
    }
}

void HislipConnection::unlockDevice(ViAccessMode /*type*/)
{
    // Nothing can be returned to the caller, so the outcome of the request is dropped, and
    // kHousekeeping limits the wait because no time-out is passed in. Exclusive and shared locks
    // are released by the same request.
    if (lost()) {
        return;
    }
    // The server releases the lock once it has handled the messages up to the last one sent.
    m_async->request({MessageType::AsyncLock, 0, m_lastSentId, 0}, {},
                     MessageType::AsyncLockResponse, Deadline(kHousekeeping), &m_cut);
}

ViStatus HislipConnection::watchServiceRequests(ServiceRequestSink* sink)
{
    m_async->tellRequestsTo(sink);
    return VI_SUCCESS;
}

ViStatus HislipConnection::setBusAttribute(ViAttr attribute, ViAttrState value)
{
    // Both channels' sockets alike; set only, never waited on.
    if (const std::optional<ViStatus> status = setLanSocketOption(
            {&m_sync->stream(), &m_async->stream()}, m_state->options, attribute, value)) {
        // A status means the attribute was a socket option and has been dealt with; without one it
        // goes on to the HiSLIP attributes below.
        return *status;
    }
    const bool on = value != 0;
    switch (attribute) {
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
        m_state->overlapWanted = on; // in force from the next message, after a device clear
        return VI_SUCCESS;
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB:
        // The upper limit is 4194303 KB, or 4294966272 bytes, the largest whole number of KB whose
        // byte count fits in 32 bits. It also makes the narrowing below lossless.
        if (value == 0 || value > 0xFFFFFFFFu / 1024) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        m_state->maximumMessageKb = static_cast<std::uint32_t>(value); // told before the next
        return VI_SUCCESS;
    default:
        // Any attribute not handled above is answered as read-only, whether or not it exists.
        return VI_ERROR_ATTR_READONLY;
    }
}

void HislipConnection::interrupt()
{
    // The cut is raised before the wake, here and in cancelCall(), so that a woken request finds
    // it raised and does not go back to waiting.
    m_cut.raiseForGood();
    m_async->wake();
}

bool HislipConnection::cancelCall()
{
    // Unlike interrupt(), this cut lasts until resumeCalls() lowers it; calls made in between are
    // cut as well, since they share m_cut.
    m_cut.raise();
    m_async->wake();
    return true;
}

void HislipConnection::resumeCalls()
{
    m_cut.lower();
}

} // namespace tcpip::hislip
