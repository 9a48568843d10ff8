/*
 * Packs and unpacks the bulk header byte by byte, so the size field is little-endian whatever the
 * host's byte order; the encoders share one packer.
 */
#include "usbtmc_header.h"

namespace usbtmc {

namespace {

Header encode(MsgId id, std::uint8_t tag, std::uint32_t size, std::uint8_t attributes)
{
    // Zeroed first, so bytes 3 and 9 to 11, which nothing below sets, go out as 0.
    Header header{};
    header[0] = static_cast<std::uint8_t>(id);
    header[1] = tag;
    // The cast drops the bits that promotion to int adds: tag 1 gives 0xFE.
    header[2] = static_cast<std::uint8_t>(~tag);
    for (std::size_t i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    header[8] = attributes;
    return header;
}

} // namespace

Header encodeDevDepMsgOut(std::uint8_t tag, std::uint32_t payloadSize, bool endOfMessage)
{
    return encode(MsgId::DevDepMsgOut, tag, payloadSize, endOfMessage ? kEndOfMessage : 0);
}

Header encodeRequestDevDepMsgIn(std::uint8_t tag, std::uint32_t maxSize)
{
    return encode(MsgId::RequestDevDepMsgIn, tag, maxSize, 0);
}

Header encodeTrigger(std::uint8_t tag)
{
    return encode(MsgId::Trigger, tag, 0, 0);
}

InHeader decodeInHeader(std::span<const std::uint8_t> bytes)
{
    InHeader header;
    header.msgId = bytes[0];
    header.tag = bytes[1];
    for (std::size_t i = 0; i < 4; ++i) {
        // ORs into a field that starts at 0; the cast keeps a top byte of 0x80 or more out of a
        // signed shift.
        header.transferSize |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
    }
    header.endOfMessage = (bytes[8] & kEndOfMessage) != 0;
    return header;
}

} // namespace usbtmc
