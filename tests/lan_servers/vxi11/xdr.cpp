/*
 * Encodes and decodes values as big-endian four-byte units; the reader consumes its view from the
 * front and, once a read has failed, fails every later one.
 */
#include "xdr.h"

namespace {

std::size_t padding(std::size_t length)
{
    // The outer remainder turns 4 into 0: length 5 needs 3 zeros, length 8 needs none.
    return (4 - length % 4) % 4;
}

} // namespace

void XdrWriter::putUint(std::uint32_t value)
{
    const char unit[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                          static_cast<char>(value >> 8), static_cast<char>(value)};
    m_bytes.append(unit, 4);
}

void XdrWriter::putOpaque(std::string_view bytes)
{
    putUint(static_cast<std::uint32_t>(bytes.size()));
    m_bytes.append(bytes);
    m_bytes.append(padding(bytes.size()), '\0');
}

std::uint32_t XdrReader::uint()
{
    if (m_failed || m_bytes.size() < 4) {
        m_failed = true;
        return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(m_bytes[i]);
    }
    m_bytes.remove_prefix(4);
    return value;
}

std::string XdrReader::opaque(std::size_t maxLength)
{
    const std::size_t length = uint();
    // The length is held against the bytes left first, so the subtraction for the padding cannot
    // wrap.
    if (m_failed || length > maxLength || length > m_bytes.size() ||
        padding(length) > m_bytes.size() - length) {
        m_failed = true;
        return {};
    }
    std::string bytes(m_bytes.substr(0, length));
    m_bytes.remove_prefix(length + padding(length));
    return bytes;
}
