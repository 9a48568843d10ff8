/*
 * Walks a message byte by byte as a state machine and remembers whether a unit's header ended in
 * '?'. feed hands each byte to step, except inside blocks, whose bytes it passes over itself. The
 * whole position, down to a half-read block length, lives in members, so a message may be cut
 * anywhere between two calls. The query flag, once set, stays until reset, which must come before
 * the next message.
 */
#include "query_scanner.h"

#include <limits>

namespace serve::hislip {

namespace {

bool isBlank(char byte)
{
    // The cast keeps bytes above 0x7F from being negative, and so blank, where char is signed.
    return static_cast<unsigned char>(byte) <= ' ' && byte != '\n';
}

bool endsUnit(char byte)
{
    return byte == ';' || byte == '\n';
}

} // namespace

void QueryScanner::feed(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (m_state == State::Block) {
            // Skipped whole: a block may be most of the message.
            const std::uint64_t skip = std::min<std::uint64_t>(m_blockLeft, bytes.size() - i);
            m_blockLeft -= skip;
            // The loop's ++i supplies the last step, and skip is at least 1 since Block is entered
            // only with bytes left. In "A #15hello;" the block starts at i = 5, skip is 5, i
            // becomes 9 and the loop goes on at the ';'.
            i += skip - 1;
            if (m_blockLeft == 0) {
                m_state = State::Data;
            }
            continue;
        }
        if (m_state == State::IndefiniteBlock) {
            return;
        }
        step(bytes[i]);
    }
}

void QueryScanner::step(char byte)
{
    switch (m_state) {
    case State::UnitStart:
        if (isBlank(byte) || endsUnit(byte)) {
            return;
        }
        m_state = State::Header;
        m_lastIsMark = byte == '?';
        return;
    case State::Header:
        if (isBlank(byte) || endsUnit(byte)) {
            m_query = m_query || m_lastIsMark;
            m_lastIsMark = false;
            m_state = endsUnit(byte) ? State::UnitStart : State::Data;
            return;
        }
        m_lastIsMark = byte == '?';
        return;
    case State::Data:
        if (endsUnit(byte)) {
            m_state = State::UnitStart;
        } else if (byte == '"' || byte == '\'') {
            m_quote = byte;
            m_state = State::String;
        } else if (byte == '#') {
            m_state = State::BlockDigitCount;
        }
        return;
    case State::String:
        if (byte == m_quote) {
            m_state = State::StringQuote;
        }
        return;
    case State::StringQuote:
        if (byte == m_quote) {
            m_state = State::String; // a doubled quote stands for one
            return;
        }
        m_state = State::Data;
        // The byte after a closing quote is read again as data, so a ';' there still ends the
        // unit.
        step(byte);
        return;
    case State::BlockDigitCount:
        if (byte == '0') {
            m_state = State::IndefiniteBlock;
        } else if (byte >= '1' && byte <= '9') {
            m_digitsLeft = static_cast<unsigned>(byte - '0');
            m_blockLeft = 0;
            m_state = State::BlockLength;
        } else {
            m_state = State::Data; // #H, #Q, #B: a number in another base
            step(byte);
        }
        return;
    case State::BlockLength:
        if (byte < '0' || byte > '9') {
            m_state = State::Data; // not a block after all
            step(byte);
            return;
        }
        if (m_blockLeft > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            m_blockLeft = std::numeric_limits<std::uint64_t>::max();
        } else {
            m_blockLeft = m_blockLeft * 10 + static_cast<std::uint64_t>(byte - '0');
        }
        if (--m_digitsLeft == 0) {
            m_state = m_blockLeft == 0 ? State::Data : State::Block;
        }
        return;
    case State::Block:
    case State::IndefiniteBlock:
        return; // handled in feed
    }
}

} // namespace serve::hislip
