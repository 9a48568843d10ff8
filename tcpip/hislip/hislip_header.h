// The 16 bytes before every HiSLIP message: "HS", the message type, a control code, a 32-bit
// parameter and the payload's 64-bit length, all big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tcpip::hislip {

enum class MessageType : std::uint8_t {
    Initialize = 0,
    InitializeResponse = 1,
    FatalError = 2,
    Error = 3,
    AsyncLock = 4,
    AsyncLockResponse = 5,
    Data = 6,
    DataEnd = 7,
    DeviceClearComplete = 8,
    DeviceClearAcknowledge = 9,
    AsyncRemoteLocalControl = 10,
    AsyncRemoteLocalResponse = 11,
    Trigger = 12,
    Interrupted = 13,
    AsyncInterrupted = 14,
    AsyncMaximumMessageSize = 15,
    AsyncMaximumMessageSizeResponse = 16,
    AsyncInitialize = 17,
    AsyncInitializeResponse = 18,
    AsyncDeviceClear = 19,
    AsyncServiceRequest = 20,
    AsyncStatusQuery = 21,
    AsyncStatusResponse = 22,
    AsyncDeviceClearAcknowledge = 23,
    AsyncLockInfo = 24,
    AsyncLockInfoResponse = 25,
};

inline constexpr std::size_t kHeaderSize = 16;
using HeaderBytes = std::array<char, kHeaderSize>;

struct Header {
    MessageType type = MessageType::Data;
    std::uint8_t control = 0;
    std::uint32_t parameter = 0;
    std::uint64_t payloadLength = 0;
};

HeaderBytes encodeHeader(const Header& header);
// None when the bytes do not begin with "HS": the stream is no HiSLIP, or lost its place.
std::optional<Header> decodeHeader(const HeaderBytes& bytes);

// The protocol versions, as the upper half of Initialize's parameter carries them.
inline constexpr std::uint16_t kVersion1_0 = 0x0100;
inline constexpr std::uint16_t kVersion2_0 = 0x0200;

// The first MessageID after a connection or a device clear; each Data, DataEnd or Trigger
// takes the next, two on.
inline constexpr std::uint32_t kFirstMessageId = 0xFFFFFF00u;
// An answer under this ID belongs to whatever message the client sent last.
inline constexpr std::uint32_t kAnyMessageId = 0xFFFFFFFFu;

inline constexpr std::uint16_t kDefaultPort = 4880;

} // namespace tcpip::hislip
