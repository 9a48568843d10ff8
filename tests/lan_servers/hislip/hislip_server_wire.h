// The emulated HiSLIP server's own reading and writing of the 16-byte message header ("HS",
// message type, control code, parameter, payload length; all big-endian), kept apart from the
// library's client so that the two check each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hislip_server {

enum Type : std::uint8_t {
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

struct Header {
    std::uint8_t type = 0;
    std::uint8_t control = 0;
    std::uint32_t parameter = 0;
    std::uint64_t length = 0;
};

// The header at the start of `bytes` (at least kHeaderSize of them), or none when it does not
// begin with "HS".
inline std::optional<Header> parseHeader(std::string_view bytes)
{
    if (bytes[0] != 'H' || bytes[1] != 'S') {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    Header header;
    header.type = byte(2);
    header.control = byte(3);
    for (std::size_t i = 4; i < 8; ++i) {
        header.parameter = (header.parameter << 8) | byte(i);
    }
    for (std::size_t i = 8; i < 16; ++i) {
        header.length = (header.length << 8) | byte(i);
    }
    return header;
}

// A message's header, for a payload of `length` bytes.
inline std::string frameHeader(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                               std::uint64_t length)
{
    std::string header(kHeaderSize, '\0');
    header[0] = 'H';
    header[1] = 'S';
    header[2] = static_cast<char>(type);
    header[3] = static_cast<char>(control);
    for (std::size_t i = 0; i < 4; ++i) {
        header[7 - i] = static_cast<char>((parameter >> (8 * i)) & 0xFF);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        header[15 - i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return header;
}

// A whole message: header and payload.
inline std::string frame(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                         std::string_view payload = {})
{
    std::string message = frameHeader(type, control, parameter, payload.size());
    message.append(payload);
    return message;
}

inline std::string bigEndian64(std::uint64_t value)
{
    std::string bytes(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[7 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

inline std::uint64_t readBigEndian64(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    return value;
}

} // namespace hislip_server
