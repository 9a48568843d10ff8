/*
 * Converts a Header to its 16 wire bytes and back by shifting, so the result does not depend on
 * the host's byte order.
 */
#include "hislip_header.h"

namespace tcpip::hislip {

HeaderBytes encodeHeader(const Header& header)
{
    HeaderBytes bytes{};
    bytes[0] = 'H';
    bytes[1] = 'S';
    bytes[2] = static_cast<char>(header.type);
    bytes[3] = static_cast<char>(header.control);
    for (std::size_t i = 0; i < 4; ++i) {
        // The lowest byte goes last: parameter 0x01020304 puts 0x04 in bytes[7] and 0x01 in
        // bytes[4].
        bytes[7 - i] = static_cast<char>((header.parameter >> (8 * i)) & 0xFFu);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[15 - i] = static_cast<char>((header.payloadLength >> (8 * i)) & 0xFFu);
    }
    return bytes;
}

std::optional<Header> decodeHeader(const HeaderBytes& bytes)
{
    if (bytes[0] != 'H' || bytes[1] != 'S') {
        return std::nullopt;
    }
    // Without the unsigned step, a signed char of 0x80 would set all the upper bits in the ORs
    // below.
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    Header header;
    header.type = static_cast<MessageType>(at(2));
    header.control = at(3);
    for (std::size_t i = 4; i < 8; ++i) {
        header.parameter = (header.parameter << 8) | at(i);
    }
    for (std::size_t i = 8; i < 16; ++i) {
        header.payloadLength = (header.payloadLength << 8) | at(i);
    }
    return header;
}

} // namespace tcpip::hislip
