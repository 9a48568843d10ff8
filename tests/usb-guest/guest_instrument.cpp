/*
 * Plays the device side of USBTMC in memory. BulkOutParser::feed cuts the bulk-OUT bytes into
 * messages and read requests; onMessage turns a message into pending output and a shape; answer
 * hands that output out, one bulk-IN message for each request. The two classes share no state, so
 * the code that drives them passes each event on. Output and shape outlive a call to answer until
 * the last byte has gone.
 */
#include "guest_instrument.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr std::uint8_t kDevDepMsgOut = 1;
constexpr std::uint8_t kDevDepMsgIn = 2;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kPieceSize = 64;
constexpr std::size_t kSplitFirstPart = 100;

// Rounds up to a multiple of four, the alignment of a bulk message: 12 stays 12, 13 becomes 16.
std::size_t padded(std::size_t size)
{
    return (size + 3) / 4 * 4;
}

std::uint32_t readLe32(const Bytes& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

// The size is that of the data alone, without header or padding, low byte first. Byte 2 is the
// tag's complement; bytes not set here stay zero.
Bytes inHeader(std::uint8_t tag, std::size_t size, bool endOfMessage)
{
    Bytes header(kHeader, 0);
    header[0] = kDevDepMsgIn;
    header[1] = tag;
    header[2] = static_cast<std::uint8_t>(~tag);
    for (std::size_t i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    header[8] = endOfMessage ? 1 : 0;
    return header;
}

// from_chars leaves the value at 0 when no digit follows or the number overflows, so such a
// command yields empty output.
std::size_t numberAfter(std::string_view command, std::string_view prefix)
{
    std::size_t value = 0;
    const std::string_view digits = command.substr(prefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

} // namespace

std::string patternText(std::size_t length)
{
    std::string text;
    // Written as i + 1 < length so that a length of 0 doesn't wrap round. A length of 3 gives "AB"
    // and the line feed, 1 the line feed alone.
    for (std::size_t i = 0; i + 1 < length; ++i) {
        text += static_cast<char>('A' + i % 26);
    }
    if (length > 0) {
        text += '\n';
    }
    return text;
}

void GuestInstrument::onMessage(std::string_view command)
{
    // Reset first, so that a shape set for an earlier command can't colour this one.
    m_shape = Shape::Whole;
    const auto startsWith = [&](std::string_view prefix) { return command.starts_with(prefix); };
    if (command == "*IDN?") {
        m_output = kGuestIdentity;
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
    }
}

std::vector<Bytes> GuestInstrument::answer(std::uint8_t tag, std::uint32_t maxSize,
                                           std::size_t packetSize)
{
    // The request's limit bounds the data, not the header. With "PIECES? 150" and a large limit,
    // three calls send 64, 64 and 22 bytes, and only the third carries END.
    std::size_t size = std::min<std::size_t>(maxSize, m_output.size());
    if (m_shape == Shape::Pieces) {
        size = std::min(size, kPieceSize);
    }
    // Must be taken before the erase below, which shortens m_output.
    const bool endOfMessage = size == m_output.size();
    const std::uint8_t sentTag =
        m_shape == Shape::BadTag ? static_cast<std::uint8_t>(tag + 1) : tag;

    Bytes message = inHeader(sentTag, size, endOfMessage);
    message.insert(message.end(), m_output.begin(), m_output.begin() + static_cast<long>(size));
    message.resize(padded(message.size()), 0);
    m_output.erase(0, size);

    std::vector<Bytes> transfers;
    if (m_shape == Shape::EmptyFirst) {
        transfers.emplace_back();
    }
    // The cut falls after 100 data bytes: "SPLIT? 300" makes a 312-byte message, sent as 112 and
    // 200 bytes. Up to 100 bytes go out whole.
    if (m_shape == Shape::Split && size > kSplitFirstPart) {
        const auto cut = message.begin() + static_cast<long>(kHeader + kSplitFirstPart);
        transfers.emplace_back(message.begin(), cut);
        transfers.emplace_back(cut, message.end());
    } else {
        transfers.push_back(std::move(message));
    }
    std::vector<Bytes> withZlps;
    for (Bytes& transfer : transfers) {
        // 500 data bytes make a 512-byte message, which fills a 512-byte packet and needs a
        // zero-length one to end the transfer. An already empty transfer gets no second one.
        const bool fillsLastPacket = !transfer.empty() && transfer.size() % packetSize == 0;
        withZlps.push_back(std::move(transfer));
        if (fillsLastPacket) {
            withZlps.emplace_back();
        }
    }
    // The shape lasts until the output is drained, so that later requests for the same answer are
    // still cut into pieces.
    if (m_output.empty()) {
        m_shape = Shape::Whole;
    }
    return withZlps;
}

void GuestInstrument::clear()
{
    m_output.clear();
    m_shape = Shape::Whole;
}

std::vector<BulkOutParser::Event> BulkOutParser::feed(const Bytes& transfer)
{
    // Bytes left from earlier transfers stay in front, so a message may arrive over several calls.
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
        if (msgId != kDevDepMsgOut) {
            m_pending.clear(); // not framing this device knows: start afresh
            break;
        }
        // "*IDN?" with its line feed is 6 bytes: 18 with the header, 20 with padding. All 20 must
        // be there before any is used.
        const std::size_t whole = padded(kHeader + size);
        if (m_pending.size() < whole) {
            break; // the rest of this transfer is still on its way
        }
        m_message.append(m_pending.begin() + kHeader,
                         m_pending.begin() + static_cast<long>(kHeader + size));
        // Read before the erase, which removes the header. Without END the text stays in m_message
        // for the next message to extend.
        const bool endOfMessage = (m_pending[8] & 1) != 0;
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(whole));
        if (endOfMessage) {
            if (!m_message.empty() && m_message.back() == '\n') {
                m_message.pop_back();
            }
            events.push_back(Event{std::move(m_message), std::nullopt});
            m_message.clear();
        }
    }
    return events;
}
