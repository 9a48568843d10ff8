// The VXI-11 calls' arguments as the server decodes them and the results as it encodes them;
// the numbers and flags are the client's (tcpip/vxi11/vxi11_messages.h). Each decode fails on
// a record too short, a boolean other than 0 or 1, or an opaque longer than it may be.
#pragma once

#include "xdr.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace serve::vxi11srv {

// The longest device name create_link takes ("inst12" is the form served).
inline constexpr std::size_t kMaxDeviceName = 256;
// device_docmd: only answered "not supported", its data read no further than this.
inline constexpr std::size_t kMaxDocmdData = 256;

inline constexpr std::uint32_t kDeviceDocmd = 22;
inline constexpr std::uint32_t kNullProcedure = 0;

struct CreateLinkArgs {
    std::int32_t clientId = 0;
    bool lockDevice = false;
    std::uint32_t lockTimeout = 0;
    std::string device;
};
struct WriteArgs {
    std::uint32_t link = 0;
    std::uint32_t ioTimeout = 0;
    std::uint32_t lockTimeout = 0;
    std::uint32_t flags = 0;
    std::string data;
};
struct ReadArgs {
    std::uint32_t link = 0;
    std::uint32_t requestSize = 0;
    std::uint32_t ioTimeout = 0;
    std::uint32_t lockTimeout = 0;
    std::uint32_t flags = 0;
    char termChar = 0;
};
struct GenericArgs {
    std::uint32_t link = 0;
    std::uint32_t flags = 0;
    std::uint32_t lockTimeout = 0;
    std::uint32_t ioTimeout = 0;
};
struct LockArgs {
    std::uint32_t link = 0;
    std::uint32_t flags = 0;
    std::uint32_t lockTimeout = 0;
};
struct EnableSrqArgs {
    std::uint32_t link = 0;
    bool enable = false;
    std::string handle;
};
struct RemoteFuncArgs {
    std::uint32_t hostAddress = 0; // IPv4, host order
    std::uint32_t hostPort = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t family = 0; // 0 TCP, 1 UDP
};
// The portmapper's mapping (GETPORT, SET, UNSET).
struct Mapping {
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t protocol = 0;
    std::uint32_t port = 0;
};

bool decode(::vxi11::XdrDecoder& in, CreateLinkArgs& args);
// `maxData`: the most a write may carry (maxRecvSize).
bool decode(::vxi11::XdrDecoder& in, WriteArgs& args, std::size_t maxData);
bool decode(::vxi11::XdrDecoder& in, ReadArgs& args);
bool decode(::vxi11::XdrDecoder& in, GenericArgs& args);
bool decode(::vxi11::XdrDecoder& in, LockArgs& args);
bool decode(::vxi11::XdrDecoder& in, EnableSrqArgs& args);
bool decode(::vxi11::XdrDecoder& in, RemoteFuncArgs& args);
bool decode(::vxi11::XdrDecoder& in, Mapping& args);
// device_docmd's arguments, all read and checked, none kept.
bool decodeDocmd(::vxi11::XdrDecoder& in, std::uint32_t& link);
// A Device_Link alone (device_unlock, destroy_link, device_abort).
bool decodeLink(::vxi11::XdrDecoder& in, std::uint32_t& link);

void encodeCreateLinkResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint32_t link,
                          std::uint32_t abortPort, std::uint32_t maxRecvSize);
void encodeWriteResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint32_t size);
void encodeReadResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint32_t reason,
                    std::string_view data);
void encodeReadStbResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint8_t stb);
void encodeDeviceError(::vxi11::XdrEncoder& out, std::int32_t error);
void encodeDocmdResp(::vxi11::XdrEncoder& out, std::int32_t error);
void encode(::vxi11::XdrEncoder& out, const Mapping& mapping);

} // namespace serve::vxi11srv
