/*
 * Records what the host asks of the serial adapter and gives it back as text. Line coding, control
 * line and break requests update LineState, and answer reports them without changing anything.
 * modemCommand goes the other way: it parses a message into ModemLines, whose serialState gives
 * the bits to send to the host.
 */
#include "acm_line_state.h"

#include <array>
#include <charconv>

namespace {

constexpr std::uint16_t kBreakUntilEnded = 0xFFFF;

// Codes 0, 1 and 2 give 1, 1.5 and 2; any other is shown with its number, 3 as "?3".
std::string stopBitsText(std::uint8_t charFormat)
{
    constexpr std::array<const char*, 3> kTexts{"1", "1.5", "2"};
    if (charFormat < kTexts.size()) {
        return kTexts[charFormat];
    }
    std::string unknown = "?";
    unknown += std::to_string(charFormat);
    return unknown;
}

char parityLetter(std::uint8_t parity)
{
    constexpr std::string_view kLetters = "NOEMS";
    return parity < kLetters.size() ? kLetters[parity] : '?';
}

} // namespace

// Takes exactly seven bytes: four of baud rate, lowest first, then one each for stop bits, parity
// and data bits. 115200 is 0x0001C200 and arrives as 00 C2 01 00.
std::optional<LineCoding> LineCoding::fromBytes(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() != 7) {
        return std::nullopt;
    }
    LineCoding coding;
    for (std::size_t i = 0; i < 4; ++i) {
        coding.baud |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    coding.charFormat = bytes[4];
    coding.parity = bytes[5];
    coding.dataBits = bytes[6];
    return coding;
}

std::vector<std::uint8_t> LineCoding::toBytes() const
{
    std::vector<std::uint8_t> bytes(7);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(baud >> (8 * i));
    }
    bytes[4] = charFormat;
    bytes[5] = parity;
    bytes[6] = dataBits;
    return bytes;
}

// DCD and DSR together give 3, RI alone 8. Bit 0x04, the break bit, stays clear.
std::uint16_t ModemLines::serialState() const
{
    return static_cast<std::uint16_t>((dcd ? 0x01 : 0) | (dsr ? 0x02 : 0) | (ri ? 0x08 : 0));
}

void LineState::setLineCoding(const LineCoding& coding)
{
    m_coding = coding;
    ++m_codingRequests;
}

void LineState::setControlLines(std::uint16_t value)
{
    m_dtr = (value & 0x01) != 0;
    m_rts = (value & 0x02) != 0;
    ++m_lineRequests;
}

// 0xFFFF opens a break and 0 closes it; other values are complete breaks in milliseconds, counted
// on arrival. Opened at 1000 ms and closed at 1250 ms, it counts as one break of 250 ms.
void LineState::sendBreak(std::uint16_t value, Clock::time_point now)
{
    if (value == kBreakUntilEnded) {
        // A repeated start keeps the first time, so the length covers the whole break.
        if (!m_breakSince) {
            m_breakSince = now;
        }
        return;
    }
    if (value == 0) {
        // An end without a start counts nothing.
        if (m_breakSince) {
            ++m_breaks;
            m_lastBreak =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_breakSince);
            m_breakSince.reset();
        }
        return;
    }
    ++m_breaks;
    m_lastBreak = std::chrono::milliseconds{value};
}

std::optional<std::string> LineState::answer(std::string_view message) const
{
    if (message == "LINE?") {
        return std::to_string(m_coding.baud) + ' ' + std::to_string(m_coding.dataBits) + ' ' +
               parityLetter(m_coding.parity) + ' ' + stopBitsText(m_coding.charFormat) +
               " DTR=" + (m_dtr ? '1' : '0') + " RTS=" + (m_rts ? '1' : '0');
    }
    // A break still held shows as ON but is not in the count yet.
    if (message == "BREAKS?") {
        return std::to_string(m_breaks) + ' ' + std::to_string(m_lastBreak.count()) +
               (m_breakSince ? " ON" : "");
    }
    if (message == "REQUESTS?") {
        return "CODING=" + std::to_string(m_codingRequests) +
               " LINES=" + std::to_string(m_lineRequests);
    }
    return std::nullopt;
}

// Returns nothing both for other messages and for malformed ones. "MODEM 110" fails, as 110 is
// neither 0 nor 1.
std::optional<ModemLines> LineState::modemCommand(std::string_view message)
{
    constexpr std::string_view kCommand = "MODEM ";
    if (message.substr(0, kCommand.size()) != kCommand) {
        return std::nullopt;
    }
    std::array<int, 3> lines{};
    const char* next = message.data() + kCommand.size();
    const char* const end = message.data() + message.size();
    for (int& line : lines) {
        while (next < end && *next == ' ') {
            ++next;
        }
        const auto [after, error] = std::from_chars(next, end, line);
        if (error != std::errc{} || (line != 0 && line != 1)) {
            return std::nullopt;
        }
        next = after;
    }
    // Anything after the third number, even a space, rejects the command.
    if (next != end) {
        return std::nullopt;
    }
    return ModemLines{lines[0] == 1, lines[1] == 1, lines[2] == 1};
}
