// The 12-byte bulk header that starts every USBTMC message transfer, and its padding rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace usbtmc {

inline constexpr std::size_t kHeaderSize = 12;

enum class MsgId : std::uint8_t {
    DevDepMsgOut = 1,
    RequestDevDepMsgIn = 2, // on bulk-OUT; the answer comes back with the same value
    DevDepMsgIn = 2,
    Trigger = 128, // USB488: a bus trigger, header only
};

inline constexpr std::uint8_t kEndOfMessage = 0x01; // bmTransferAttributes bit 0

using Header = std::array<std::uint8_t, kHeaderSize>;

// DEV_DEP_MSG_OUT: payloadSize counts the payload only, never the header or the padding.
Header encodeDevDepMsgOut(std::uint8_t tag, std::uint32_t payloadSize, bool endOfMessage);

// REQUEST_DEV_DEP_MSG_IN: asks for at most maxSize payload bytes; no term character.
Header encodeRequestDevDepMsgIn(std::uint8_t tag, std::uint32_t maxSize);

// USB488 TRIGGER: the header alone, no payload.
Header encodeTrigger(std::uint8_t tag);

struct InHeader {
    std::uint8_t msgId = 0;
    std::uint8_t tag = 0;
    std::uint32_t transferSize = 0;
    bool endOfMessage = false;
};

// Reads the fields of a DEV_DEP_MSG_IN header; the caller checks them against its request.
// The bytes must hold at least kHeaderSize.
InHeader decodeInHeader(std::span<const std::uint8_t> bytes);

// Transfers are padded with zeros to a multiple of 4 bytes, header included.
constexpr std::size_t paddedSize(std::size_t size)
{
    return (size + 3) & ~std::size_t{3};
}

} // namespace usbtmc
