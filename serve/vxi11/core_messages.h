// The VXI-11 calls' arguments as the server decodes them and the results as it encodes them;
// the numbers, flags and arguments' structures are the client's (tcpip/vxi11/vxi11_messages.h).
// Each decode fails on a record too short, a boolean other than 0 or 1, or an opaque longer
// than it may be; the bytes an argument holds are views into the record.
#pragma once

#include "vxi11_messages.h"
#include "xdr.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace serve::vxi11srv {

// The longest device name create_link takes ("inst12" is the form served).
inline constexpr std::size_t kMaxDeviceName = 256;
// device_docmd: only answered "not supported", its data read no further than this.
inline constexpr std::size_t kMaxDocmdData = 256;

bool decode(::vxi11::XdrDecoder& in, ::vxi11::CreateLinkParms& args);
// `maxData`: the most a write may carry (maxRecvSize).
bool decode(::vxi11::XdrDecoder& in, ::vxi11::WriteParms& args, std::size_t maxData);
bool decode(::vxi11::XdrDecoder& in, ::vxi11::ReadParms& args);
bool decode(::vxi11::XdrDecoder& in, ::vxi11::GenericParms& args);
bool decode(::vxi11::XdrDecoder& in, ::vxi11::LockParms& args);
bool decode(::vxi11::XdrDecoder& in, ::vxi11::EnableSrqParms& args);
bool decode(::vxi11::XdrDecoder& in, ::vxi11::RemoteFunc& args);
bool decode(::vxi11::XdrDecoder& in, ::vxi11::PortMapping& args);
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
void encode(::vxi11::XdrEncoder& out, const ::vxi11::PortMapping& mapping);

} // namespace serve::vxi11srv
