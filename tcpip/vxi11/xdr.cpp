/*
 * Turns integers, booleans and byte strings into big-endian XDR units and back. The encoder
 * appends to the caller's string; the decoder moves m_at forward over a span, and a failed read
 * clears m_ok, which makes u32 refuse every later one.
 */
#include "xdr.h"

namespace vxi11 {

std::uint32_t readBigEndian32(const char* bytes)
{
    // Unsigned, because a plain char holding 0x80 may be negative and would widen to 0xFFFFFF80.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

void writeBigEndian32(char* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<char>(value >> 24);
    bytes[1] = static_cast<char>(value >> 16);
    bytes[2] = static_cast<char>(value >> 8);
    bytes[3] = static_cast<char>(value);
}

void XdrEncoder::u32(std::uint32_t value)
{
    char unit[4];
    writeBigEndian32(unit, value);
    m_out.append(unit, sizeof unit);
}

void XdrEncoder::opaque(std::string_view bytes)
{
    u32(static_cast<std::uint32_t>(bytes.size()));
    m_out.append(bytes);
    // Five bytes get three zeros, four get none.
    m_out.append(xdrPadded(bytes.size()) - bytes.size(), '\0');
}

bool XdrDecoder::u32(std::uint32_t& value)
{
    if (!m_ok || left() < 4) {
        m_ok = false;
        return false;
    }
    value = readBigEndian32(m_bytes.data() + m_at);
    m_at += 4;
    return true;
}

bool XdrDecoder::i32(std::int32_t& value)
{
    std::uint32_t bits = 0;
    if (!u32(bits)) {
        return false;
    }
    value = static_cast<std::int32_t>(bits);
    return true;
}

bool XdrDecoder::boolean(bool& value)
{
    std::uint32_t bits = 0;
    // A number other than 0 or 1 fails the whole decoder, not just this read.
    if (!u32(bits) || bits > 1) {
        m_ok = false;
        return false;
    }
    value = bits == 1;
    return true;
}

bool XdrDecoder::opaque(std::string& bytes, std::size_t maxLength)
{
    std::string_view view;
    if (!opaque(view, maxLength)) {
        return false;
    }
    bytes.assign(view);
    return true;
}

bool XdrDecoder::opaque(std::string_view& bytes, std::size_t maxLength)
{
    std::uint32_t length = 0;
    // The padding must have arrived too: a length of 5 needs 8 bytes left.
    if (!u32(length) || length > maxLength || xdrPadded(length) > left()) {
        m_ok = false;
        return false;
    }
    bytes = std::string_view(m_bytes.data() + m_at, length);
    m_at += xdrPadded(length);
    return true;
}

} // namespace vxi11
