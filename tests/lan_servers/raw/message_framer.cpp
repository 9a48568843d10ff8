/*
 * Buffers received bytes and cuts out the messages that line feeds complete, stepping over the
 * contents of a block once its header and payload are in the buffer. Bytes after the last line
 * feed stay for the next call, together with the scan position, so that a long message is not
 * searched again from its start.
 */
#include "message_framer.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::vector<std::string> MessageFramer::feed(std::string_view bytes)
{
    m_pending.append(bytes);
    std::vector<std::string> messages;
    std::size_t at = m_scanned;
    std::size_t begin = 0;
    while (at < m_pending.size()) {
        const char c = m_pending[at];
        if (c == '#' && at + 1 < m_pending.size() && isDigit(m_pending[at + 1]) &&
            m_pending[at + 1] != '0') {
            const std::size_t digits = static_cast<std::size_t>(m_pending[at + 1] - '0');
            if (at + 2 + digits > m_pending.size()) {
                break; // the header has not all come
            }
            std::size_t length = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                length = length * 10 + static_cast<std::size_t>(m_pending[at + 2 + i] - '0');
            }
            // For "#3100", digits is 3 and length 100, so end is at + 105.
            const std::size_t end = at + 2 + digits + length;
            if (end > m_pending.size()) {
                break; // the block has not all come
            }
            at = end;
            continue;
        }
        if (c == '\n') {
            std::size_t last = at;
            if (last > begin && m_pending[last - 1] == '\r') {
                --last;
            }
            messages.emplace_back(m_pending.substr(begin, last - begin));
            begin = at + 1;
        }
        ++at;
    }
    m_pending.erase(0, begin);
    // at indexes the buffer as it was before the erase; less begin, it indexes what is left.
    m_scanned = at - begin;
    return messages;
}

void MessageFramer::reset()
{
    m_pending.clear();
    m_scanned = 0;
}
