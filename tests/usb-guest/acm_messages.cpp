/*
 * Takes the bytes one at a time in one of three states: block data still owed, inside a block
 * header, or plain text. The states live in members, so a message, header or block may be cut
 * between two calls at any byte.
 */
#include "acm_messages.h"

std::vector<std::string> MessageSplitter::feed(std::string_view bytes)
{
    std::vector<std::string> messages;
    for (const char byte : bytes) {
        if (m_blockDataLeft > 0) {
            m_message += byte;
            --m_blockDataLeft;
            continue;
        }
        if (m_inHeader) {
            m_message += byte;
            const std::size_t digits = static_cast<std::size_t>(m_message[m_blockStart + 1] - '0');
            const std::size_t header = 2 + digits;
            if (byte < '0' || byte > '9') {
                m_inHeader = false; // not a block after all: plain text
            } else if (m_message.size() - m_blockStart == header) {
                // The header is complete: for "#3505" digits is 3 and header is 5, so at the fifth
                // character 505 is read, and that many bytes are then stored unexamined.
                m_inHeader = false;
                m_blockDataLeft = std::stoull(m_message.substr(m_blockStart + 2, digits));
            }
            if (byte != '\n') {
                continue;
            }
            m_message.pop_back();
        } else if (byte == '#') {
            m_message += byte;
            continue;
        } else if (byte >= '1' && byte <= '9' && !m_message.empty() && m_message.back() == '#') {
            m_blockStart = m_message.size() - 1;
            m_inHeader = true;
            m_message += byte;
            continue;
        } else if (byte != '\n') {
            m_message += byte;
            continue;
        }
        if (!m_message.empty() && m_message.back() == '\r') {
            m_message.pop_back();
        }
        messages.push_back(std::move(m_message));
        m_message.clear();
    }
    return messages;
}
