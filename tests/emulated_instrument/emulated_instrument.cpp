/*
 * Plays the device end of a USBTMC conversation, with answers that can be misshapen on request.
 * BulkOutParser cuts the host's bulk-OUT bytes into messages, read requests and triggers;
 * onMessage takes a message's text and leaves an answer in m_output, with m_shape saying how it is
 * to be delivered. The answer then leaves through answer(), framed in USBTMC headers, or through
 * takeBytes(), as bare bytes. Faults wait in m_faults for takeFaults(), and the status registers
 * are kept apart from the output, so a clear does not touch them.
 */
#include "emulated_instrument.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

namespace {

constexpr std::uint8_t kDevDepMsgOut = 1;
constexpr std::uint8_t kDevDepMsgIn = 2;
constexpr std::uint8_t kVendorSpecificIn = 127;
constexpr std::uint8_t kTrigger = 128;
constexpr std::uint8_t kRenControl = 160;
constexpr std::uint8_t kLocalLockout = 162;
constexpr std::uint8_t kMessageAvailable = 0x10;
constexpr std::uint8_t kEventSummary = 0x20;
constexpr std::uint8_t kRequestService = 0x40;
constexpr std::uint8_t kOperationComplete = 0x01;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kPieceSize = 64;
constexpr std::size_t kSplitFirstPart = 100;
constexpr std::size_t kOverstatedBy = 100;
constexpr std::size_t kEndlessTransfer = 4096; // what one transfer of endless data carries at most

// Rounds up to a multiple of four, the alignment of USBTMC transfers: 18 becomes 20, and 20 stays
// 20.
std::size_t padded(std::size_t size)
{
    return (size + 3) / 4 * 4;
}

// Lowest byte first, so the bytes 00 01 00 00 read as 256. The caller makes sure that four bytes
// follow the offset.
std::uint32_t readLe32(const Bytes& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

// The tag goes in twice, the second time with its bits inverted (1 and 254), and the size is
// written lowest byte first. The size given here is what the host is told, which need not be what
// follows.
Bytes inHeader(std::uint8_t msgId, std::uint8_t tag, std::size_t size, bool endOfMessage)
{
    Bytes header(kHeader, 0);
    header[0] = msgId;
    header[1] = tag;
    header[2] = static_cast<std::uint8_t>(~tag);
    for (std::size_t i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    header[8] = endOfMessage ? 1 : 0;
    return header;
}

// The caller has already matched the prefix. Parsing stops at the first character that is no
// digit, so "12x" gives 12; no digits, or a number too large, leave 0.
std::size_t numberAfter(std::string_view command, std::string_view prefix)
{
    std::size_t value = 0;
    const std::string_view digits = command.substr(prefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

std::string letters(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += static_cast<char>('A' + i % 26);
    }
    return text;
}

int countAfter(std::string_view command, std::string_view prefix)
{
    return static_cast<int>(numberAfter(command, prefix));
}

// The block's data made once and kept, so that an answer costs the device a copy, not the
// making: a host that asks for a whole block in one request is not made to wait for it. Every
// instrument of the process shares it (a test may run several servers), so it grows and is
// copied under a lock.
void appendBlockData(std::string& to, std::size_t from, std::size_t count)
{
    static std::mutex guard;
    static std::string data;
    const std::scoped_lock lock(guard);
    // A byte depends on its index alone, so data made for a longer block also serves a shorter
    // one, and only the missing tail is made.
    for (std::size_t i = data.size(); i < from + count; ++i) {
        data += static_cast<char>(blockByte(i));
    }
    to.append(data, from, count);
}

} // namespace

std::string guestIdentity(std::string_view serial)
{
    return "BenchTalk,USBTMC guest instrument," + std::string(serial.empty() ? "0" : serial) +
           ",1.0\n";
}

// The higher index bits are mixed in so that the pattern does not repeat every 256 bytes: index 0
// gives 7 but index 256 gives 164. Data that is shifted or lost is therefore noticed. Both BLOCK?
// and checkData rely on this formula.
std::uint8_t blockByte(std::size_t index)
{
    return static_cast<std::uint8_t>((index ^ (index >> 8) ^ (index >> 16)) * 0x9D + 7);
}

// The IEEE 488.2 definite-length form: a length of 10 has two digits and gives "#210".
std::string blockHeader(std::size_t length)
{
    const std::string digits = std::to_string(length);
    // Appended piece by piece: GCC 12 at -O3 warns falsely of an overlap in "#" + a temporary.
    std::string header = "#";
    header += std::to_string(digits.size());
    header += digits;
    return header;
}

// The length includes the line feed, so 5 gives "ABCD" and a line feed. Zero is handled apart
// because length - 1 would wrap round.
std::string patternText(std::size_t length)
{
    return length == 0 ? std::string() : letters(length - 1) + "\n";
}

void EmulatedInstrument::onMessage(std::string_view message)
{
    // Only a message with a common command is split, so any other text stays whole.
    if (!message.starts_with('*') && message.find(";*") == std::string_view::npos) {
        onCommand(message);
        return;
    }
    while (!message.empty()) {
        // Without another semicolon find gives npos, and the minimum turns that into the end of
        // the message.
        const std::size_t end = std::min(message.find(';'), message.size());
        std::string_view command = message.substr(0, end);
        while (command.starts_with(' ')) {
            command.remove_prefix(1);
        }
        if (!command.empty()) {
            onCommand(command);
        }
        // Steps over the semicolon as well, but never past the end, which remove_prefix does not
        // allow.
        message.remove_prefix(std::min(end + 1, message.size()));
    }
}

// Returns false for a command it does not know, so that onCommand can try it, as happens with
// *IDN?. Answers are appended, so "*SRE?;*ESE?" leaves two lines to read.
bool EmulatedInstrument::onStatusCommand(std::string_view command)
{
    const auto value = [&](std::string_view prefix) {
        return static_cast<std::uint8_t>(numberAfter(command, prefix));
    };
    const auto answer = [&](unsigned number) { m_output += std::to_string(number) + "\n"; };
    if (command.starts_with("*SRE ")) {
        // The request bit cannot enable itself: "*SRE 255" stores 191.
        m_serviceEnable = static_cast<std::uint8_t>(value("*SRE ") & ~kRequestService);
    } else if (command == "*SRE?") {
        answer(m_serviceEnable);
    } else if (command.starts_with("*ESE ")) {
        m_eventEnable = value("*ESE ");
    } else if (command == "*ESE?") {
        answer(m_eventEnable);
    } else if (command == "*ESR?") {
        // Reading the event register also empties it, so a second *ESR? answers 0 unless something
        // new has happened.
        answer(std::exchange(m_eventStatus, 0));
    } else if (command == "*STB?") {
        // Taken before the answer is appended, so this answer does not count as output waiting.
        // With 16 enabled and older output unread, the result is 16 + 64 = 80.
        const std::uint8_t bits = summary();
        answer(bits | ((bits & m_serviceEnable) != 0 ? kRequestService : 0)); // MSS
    } else if (command == "*OPC") {
        // While a BUSY operation runs, the bit has to wait: completeOperations sets it when the
        // time is up. With nothing running it is set at once.
        if (m_operationDue) {
            m_completionWanted = true;
        } else {
            m_eventStatus |= kOperationComplete;
        }
    } else if (command == "*CLS") {
        m_eventStatus = 0;
        // Cancels a waiting *OPC. The operation itself still runs out, but then sets no bit.
        m_completionWanted = false;
    } else if (command.starts_with("BUSY ")) {
        m_operationDue = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds{numberAfter(command, "BUSY ")};
    } else {
        return false;
    }
    return true;
}

// Computed afresh from the output and the event registers, so there is no stored status byte to
// keep in step. The request bit is left to the callers.
std::uint8_t EmulatedInstrument::summary() const
{
    return static_cast<std::uint8_t>((hasOutput() ? kMessageAvailable : 0) |
                                     ((m_eventStatus & m_eventEnable) != 0 ? kEventSummary : 0));
}

std::uint8_t EmulatedInstrument::serialPoll() const
{
    // RQS is never left for the poll: each request was told on interrupt-IN as it arose.
    return summary();
}

// Reports a request once, when an enabled reason first appears. With *SRE 16 and an answer waiting
// it returns 0x50, then nothing until a call has seen the reason gone and a later one sees it
// back.
std::optional<std::uint8_t> EmulatedInstrument::takeServiceRequest()
{
    const bool reason = (summary() & m_serviceEnable) != 0;
    const bool rising = reason && !m_requestReason;
    // Stored before the early return, so that a reason that has gone is remembered and the next
    // one counts as new.
    m_requestReason = reason;
    if (!rising) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(summary() | kRequestService);
}

// The caller supplies the time and has to call this for a BUSY operation to end; nothing here runs
// on a timer.
void EmulatedInstrument::completeOperations(std::chrono::steady_clock::time_point now)
{
    if (!m_operationDue || *m_operationDue > now) {
        return;
    }
    m_operationDue.reset();
    if (std::exchange(m_completionWanted, false)) {
        m_eventStatus |= kOperationComplete;
    }
}

void EmulatedInstrument::onCommand(std::string_view command)
{
    if (command.starts_with('*') || command.starts_with("BUSY ")) {
        // A status command returns before m_shape is reset, so asking for status does not change
        // how a waiting answer is delivered.
        if (onStatusCommand(command)) {
            return;
        }
    }
    // Misbehaviour belongs to one answer: each command that gets this far starts from normal
    // delivery, and the branches below choose another shape where they need it.
    m_shape = Shape::Whole;
    const auto startsWith = [&](std::string_view prefix) { return command.starts_with(prefix); };
    const auto textAfter = [&](std::string_view prefix) {
        return std::string(command.substr(prefix.size())) + "\n";
    };
    if (command == "*IDN?") {
        m_output = m_identity;
    } else if (startsWith("ECHO? ")) {
        m_output = std::string(command.substr(6)) + "\n";
    } else if (startsWith("LONG? ")) {
        m_output = patternText(numberAfter(command, "LONG? "));
    } else if (startsWith("SPLIT? ")) {
        m_output = patternText(numberAfter(command, "SPLIT? "));
        m_shape = Shape::Split;
    } else if (startsWith("PIECES? ")) {
        m_output = patternText(numberAfter(command, "PIECES? "));
        m_shape = Shape::Pieces;
    } else if (startsWith("EMPTYFIRST? ")) {
        m_output = std::string(command.substr(12)) + "\n";
        m_shape = Shape::EmptyFirst;
    } else if (startsWith("BADTAG? ")) {
        m_output = std::string(command.substr(8)) + "\n";
        m_shape = Shape::BadTag;
    } else if (startsWith("BADMSGID? ")) {
        m_output = textAfter("BADMSGID? ");
        m_shape = Shape::BadMsgId;
    } else if (startsWith("OVERSIZE? ")) {
        m_output = textAfter("OVERSIZE? ");
        m_shape = Shape::Oversize;
    } else if (startsWith("STOPMID? ")) {
        m_output = patternText(numberAfter(command, "STOPMID? "));
        m_shape = Shape::StopsMidway;
    } else if (command == "ENDLESS?") {
        m_output.clear();
        m_shape = Shape::Endless;
    } else if (command == "STALL? IN") {
        // Faults are only noted here and take effect through whoever calls takeFaults().
        m_faults.stallBulkIn = true;
    } else if (command == "STALL? OUT") {
        m_faults.stallBulkOut = true;
    } else if (startsWith("NOCONTROL? ")) {
        m_faults.unansweredClassRequests = countAfter(command, "NOCONTROL? ");
    } else if (startsWith("SLOWCLEAR? ")) {
        m_faults.pendingClearChecks = countAfter(command, "SLOWCLEAR? ");
    } else if (startsWith("DELAY? ")) {
        m_faults.answerDelayMs = countAfter(command, "DELAY? ");
    } else if (startsWith("FREEZE? ")) {
        m_faults.freezeMs = countAfter(command, "FREEZE? ");
    } else if (startsWith("BLOCK? ")) {
        const std::size_t length = numberAfter(command, "BLOCK? ");
        // The block is not put in m_output; takeBlock makes each part as it is asked for, so a
        // large block is never held whole for one answer.
        m_output.clear();
        m_blockHeader = blockHeader(length);
        // Header, data and the final line feed: for "BLOCK? 10" that is 4 + 10 + 1 = 15 bytes.
        m_blockTotal = m_blockHeader.size() + length + 1;
        m_blockPosition = 0;
        m_shape = Shape::Block;
        // An empty block has no last byte, and length - 1 would wrap round.
        if (length > 0) {
            std::string last; // the data is made now, so the first request only copies
            appendBlockData(last, length - 1, 1);
        }
    } else if (startsWith("DATA #")) {
        checkData(command.substr(5));
    } else if (command == "DATA?") {
        m_output = m_lastData + "\n";
    } else if (startsWith("STOPTAKING? ")) {
        m_faults.bulkOutBudget = numberAfter(command, "STOPTAKING? ");
    } else if (command == "TAKEN?") {
        m_output = std::to_string(m_takenBeforeAbort) + "\n";
    } else if (command == "TRIGGERS?") {
        m_output = std::to_string(m_triggers) + "\n";
    } else if (command == "REMOTE?") {
        m_output = std::string("REN=") + (m_remoteEnable ? "1" : "0") +
                   " LLO=" + (m_localLockout ? "1" : "0") + "\n";
    }
}

// Cuts the next bytes out of header, data and line feed as if they were one string. Callers limit
// size to blockLeft(). For "BLOCK? 10", a first call for 8 gives the 4 header bytes and 4 of data;
// a call for the other 7 gives 6 of data and the line feed.
std::string EmulatedInstrument::takeBlock(std::size_t size)
{
    std::string piece;
    piece.reserve(size);
    const std::size_t header = m_blockHeader.size();
    const std::size_t dataEnd = m_blockTotal - 1;
    const std::size_t end = m_blockPosition + size;
    if (m_blockPosition < header) {
        piece.append(m_blockHeader, m_blockPosition, std::min(end, header) - m_blockPosition);
    }
    // Positions count from the start of the header, while the data's own indexes start after it,
    // hence the subtraction below.
    const std::size_t dataFrom = std::max(m_blockPosition, header);
    const std::size_t dataTo = std::min(end, dataEnd);
    if (dataFrom < dataTo) {
        appendBlockData(piece, dataFrom - header, dataTo - dataFrom);
    }
    if (end > dataEnd) {
        piece += '\n';
    }
    m_blockPosition = end;
    return piece;
}

// The message's final line feed is gone already; the block is "#<d><n>" and n data bytes.
void EmulatedInstrument::checkData(std::string_view block)
{
    // A character below '0' wraps to a huge number here, so the check for more than 9 digits
    // rejects it along with those above '9'.
    const std::size_t digits = block.size() > 1 ? static_cast<std::size_t>(block[1] - '0') : 0;
    if (digits == 0 || digits > 9 || block.size() < 2 + digits) {
        m_lastData = "no block header";
        return;
    }
    const std::size_t length = numberAfter(block.substr(2, digits), "");
    const std::string_view data = block.substr(2 + digits);
    // A line feed that was data, not the message's own end, went with the END.
    const bool lineFeedLast = data.size() + 1 == length && blockByte(length - 1) == '\n';
    const std::size_t got = data.size() + (lineFeedLast ? 1 : 0);
    if (got != length) {
        m_lastData = "short " + std::to_string(data.size()) + " of " + std::to_string(length);
        return;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (static_cast<std::uint8_t>(data[i]) != blockByte(i)) {
            m_lastData = "wrong at " + std::to_string(i);
            return;
        }
    }
    m_lastData = std::to_string(length) + " exact";
}

void EmulatedInstrument::onRemoteRequest(std::uint8_t request, std::uint16_t value)
{
    // GO_TO_LOCAL only puts the instrument in local; REN and the lockout stay as they were.
    if (request == kRenControl) {
        m_remoteEnable = value != 0;
        m_localLockout = m_localLockout && m_remoteEnable; // REN false ends the lockout too
    } else if (request == kLocalLockout) {
        // Stays set until a REN request with value 0 ends it.
        m_localLockout = true;
    }
}

// Builds the transfers that answer one read request for at most maxSize bytes. What does not fit
// stays for the next request, and m_shape decides which part of the framing is bent. The packet
// size must not be zero, as it is divided by below.
Answer EmulatedInstrument::answer(std::uint8_t tag, std::uint32_t maxSize, std::size_t packetSize)
{
    if (m_shape == Shape::Endless) {
        // Refilled for each request, so the answer never runs out.
        m_output = letters(std::min<std::size_t>(maxSize, kEndlessTransfer));
    }
    if (m_shape == Shape::Block) {
        // m_output now holds just this request's part of the block, so its being used up does not
        // mean that the message has ended; blockLeft() tells that.
        m_output = takeBlock(std::min<std::size_t>(maxSize, blockLeft()));
    }
    std::size_t size = std::min<std::size_t>(maxSize, m_output.size());
    if (m_shape == Shape::Pieces) {
        size = std::min(size, kPieceSize);
    }
    const bool endOfMessage = size == m_output.size() && m_shape != Shape::Endless &&
                              !(m_shape == Shape::Block && blockLeft() > 0);
    // The cast lets tag 255 become 0.
    const std::uint8_t sentTag =
        m_shape == Shape::BadTag ? static_cast<std::uint8_t>(tag + 1) : tag;
    const std::uint8_t msgId = m_shape == Shape::BadMsgId ? kVendorSpecificIn : kDevDepMsgIn;
    // Six bytes are announced as 106 if the host allows that many. The claim stays within maxSize,
    // so it contradicts the data sent and not the request.
    const std::size_t claimed =
        m_shape == Shape::Oversize ? std::min<std::size_t>(size + kOverstatedBy, maxSize) : size;

    Bytes message = inHeader(msgId, sentTag, claimed, endOfMessage);
    message.insert(message.end(), m_output.begin(), m_output.begin() + static_cast<long>(size));
    // The filler is not counted in the header: 5 bytes of text make 17 with the header and are
    // sent as 20.
    message.resize(padded(message.size()), 0);
    m_output.erase(0, size);

    Answer answer;
    // An answer that fits in one packet has no middle to stop in and is sent normally.
    if (m_shape == Shape::StopsMidway && message.size() > packetSize) {
        message.resize(packetSize); // full packets only: nothing tells the host it ended
        answer.transfers.push_back(std::move(message));
        answer.stopsAfter = true;
        // Drops the rest and the shape, so that the next command finds the device behaving again.
        clear();
        return answer;
    }
    std::vector<Bytes> transfers;
    if (m_shape == Shape::EmptyFirst) {
        transfers.emplace_back();
    }
    // The first transfer carries the header and 100 bytes of text, 112 in all; the second carries
    // on without a header of its own.
    if (m_shape == Shape::Split && size > kSplitFirstPart) {
        const auto cut = message.begin() + static_cast<long>(kHeader + kSplitFirstPart);
        transfers.emplace_back(message.begin(), cut);
        transfers.emplace_back(cut, message.end());
    } else {
        transfers.push_back(std::move(message));
    }
    for (Bytes& transfer : transfers) {
        // A USB bulk transfer ends with a packet that is not full. One of 512 bytes in 512-byte
        // packets has none, so an empty transfer follows it. One that is empty already needs no
        // second.
        const bool fillsLastPacket = !transfer.empty() && transfer.size() % packetSize == 0;
        answer.transfers.push_back(std::move(transfer));
        if (fillsLastPacket) {
            answer.transfers.emplace_back();
        }
    }
    // The shape lasts until the whole answer has been taken, so PIECES? keeps cutting over several
    // requests.
    if (m_output.empty() && m_shape != Shape::Endless &&
        !(m_shape == Shape::Block && blockLeft() > 0)) {
        m_shape = Shape::Whole;
    }
    return answer;
}

// The same answers for a transport without USBTMC headers. Shapes that bend only the framing, such
// as BadTag or Split, have no effect here, and the text comes out as usual.
EmulatedInstrument::StreamPiece EmulatedInstrument::takeBytes(std::size_t maxBytes)
{
    if (m_shape == Shape::Endless) {
        return {letters(std::min(maxBytes, kEndlessTransfer)), false};
    }
    if (m_shape == Shape::Block) {
        StreamPiece piece{takeBlock(std::min(maxBytes, blockLeft())), false};
        // Asked after takeBlock has moved the position, so it is true for the piece that carries
        // the line feed.
        piece.endOfMessage = blockLeft() == 0;
        if (piece.endOfMessage) {
            m_shape = Shape::Whole;
        }
        return piece;
    }
    std::size_t size = std::min(maxBytes, m_output.size());
    if (m_shape == Shape::Pieces) {
        size = std::min(size, kPieceSize);
    }
    StreamPiece piece{m_output.substr(0, size), false};
    m_output.erase(0, size);
    // Stops only if something is left over; an answer that fits in maxBytes arrives complete, with
    // its end.
    if (m_shape == Shape::StopsMidway && !m_output.empty()) {
        clear(); // the rest never comes
        return piece;
    }
    // An empty piece is not an end: with no output waiting, the caller gets no bytes and no end of
    // message.
    piece.endOfMessage = m_output.empty() && !piece.bytes.empty();
    if (m_output.empty()) {
        m_shape = Shape::Whole;
    }
    return piece;
}

// Hands the faults over once and resets them, so each one is applied a single time.
DeviceFaults EmulatedInstrument::takeFaults()
{
    return std::exchange(m_faults, DeviceFaults{});
}

void EmulatedInstrument::clear()
{
    // A device clear empties the output queue; the status registers stay as they were.
    m_output.clear();
    // This also abandons the rest of a block, which is not in m_output and is reached only through
    // Shape::Block.
    m_shape = Shape::Whole;
}

// Accepts transfers cut at any point: bytes stay in m_pending until a header and its data are
// complete, and text stays in m_message until a header marks the end of the message. One call can
// therefore give no event or several, in the order they arrived.
std::vector<BulkOutParser::Event> BulkOutParser::feed(const Bytes& transfer)
{
    m_pending.insert(m_pending.end(), transfer.begin(), transfer.end());
    std::vector<Event> events;
    while (m_pending.size() >= kHeader) {
        const std::uint8_t msgId = m_pending[0];
        const std::uint8_t tag = m_pending[1];
        const std::uint32_t size = readLe32(m_pending, 4);
        if (msgId == kDevDepMsgIn) { // REQUEST_DEV_DEP_MSG_IN shares the value
            events.push_back(Event{std::nullopt, Request{tag, size}});
            m_pending.erase(m_pending.begin(), m_pending.begin() + kHeader);
            continue;
        }
        if (msgId == kTrigger) { // the header alone
            events.push_back(Event{std::nullopt, std::nullopt, true});
            m_pending.erase(m_pending.begin(), m_pending.begin() + kHeader);
            continue;
        }
        if (msgId != kDevDepMsgOut) {
            m_pending.clear(); // not framing this device knows: start afresh
            break;
        }
        // "*IDN?" with its line feed is 6 bytes, so 12 + 6 = 18, and 20 are awaited with the
        // filler.
        const std::size_t whole = padded(kHeader + size);
        if (m_pending.size() < whole) {
            break; // the rest of this transfer is still on its way
        }
        m_message.append(m_pending.begin() + kHeader,
                         m_pending.begin() + static_cast<long>(kHeader + size));
        // Read before the header is erased on the next line.
        const bool endOfMessage = (m_pending[8] & 1) != 0;
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(whole));
        if (endOfMessage) {
            // Just one line feed goes, so a message that ends in two keeps the first.
            if (!m_message.empty() && m_message.back() == '\n') {
                m_message.pop_back();
            }
            events.push_back(Event{std::move(m_message), std::nullopt});
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // message is gathered.
            m_message.clear();
        }
    }
    return events;
}

// feed() removes whatever is complete, so a data header still in m_pending afterwards belongs to a
// transfer cut short, and its tag is returned.
std::optional<std::uint8_t> BulkOutParser::partialTag() const
{
    if (m_pending.size() < kHeader || m_pending[0] != kDevDepMsgOut) {
        return std::nullopt;
    }
    return m_pending[1];
}

// Counts text only: what earlier transfers added to the message, plus the data of the unfinished
// one.
std::size_t BulkOutParser::payloadSoFar() const
{
    // Guards the subtraction, which would wrap round with less than a header pending.
    const std::size_t pending = m_pending.size() > kHeader ? m_pending.size() - kHeader : 0;
    if (m_pending.size() >= kHeader) {
        // The minimum leaves out filler: with a size of 5 and 18 bytes pending, 6 follow the
        // header but 5 count.
        return m_message.size() + std::min<std::size_t>(pending, readLe32(m_pending, 4));
    }
    return m_message.size();
}

// Forgets both the unfinished transfer and the unfinished message, so the next bytes fed must
// begin with a header.
void BulkOutParser::reset()
{
    m_pending.clear();
    m_message.clear();
}
