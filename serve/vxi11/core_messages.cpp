/*
 * Reads call arguments from XDR and writes results to it, field after field in the order the
 * protocol lays down; moving a field would break the clients. The decoders chain their reads with
 * &&, so the first failure skips the rest and returns false, with the arguments perhaps partly
 * filled. The core and abort channels turn that into a GarbageArguments reply.
 */
#include "core_messages.h"

#include "vxi11_messages.h"

namespace serve::vxi11srv {

bool decode(::vxi11::XdrDecoder& in, ::vxi11::CreateLinkParms& args)
{
    return in.i32(args.clientId) && in.boolean(args.lockDevice) && in.u32(args.lockTimeout) &&
           in.opaque(args.device, kMaxDeviceName);
}

bool decode(::vxi11::XdrDecoder& in, ::vxi11::WriteParms& args, std::size_t maxData)
{
    return in.u32(args.link) && in.u32(args.ioTimeout) && in.u32(args.lockTimeout) &&
           in.u32(args.flags) && in.opaque(args.data, maxData);
}

bool decode(::vxi11::XdrDecoder& in, ::vxi11::ReadParms& args)
{
    std::uint32_t termChar = 0;
    // The character travels as a whole 4-byte unit, of which the low byte is kept: 0x0000000A
    // becomes a newline.
    if (!(in.u32(args.link) && in.u32(args.requestSize) && in.u32(args.ioTimeout) &&
          in.u32(args.lockTimeout) && in.u32(args.flags) && in.u32(termChar))) {
        return false;
    }
    args.termChar = static_cast<char>(termChar & 0xFF);
    return true;
}

// Here the lock timeout comes before the I/O timeout, the reverse of the read and write arguments.
// Both are u32, so a swap would decode without an error.
bool decode(::vxi11::XdrDecoder& in, ::vxi11::GenericParms& args)
{
    return in.u32(args.link) && in.u32(args.flags) && in.u32(args.lockTimeout) &&
           in.u32(args.ioTimeout);
}

bool decode(::vxi11::XdrDecoder& in, ::vxi11::LockParms& args)
{
    return in.u32(args.link) && in.u32(args.flags) && in.u32(args.lockTimeout);
}

bool decode(::vxi11::XdrDecoder& in, ::vxi11::EnableSrqParms& args)
{
    return in.u32(args.link) && in.boolean(args.enable) &&
           in.opaque(args.handle, ::vxi11::kMaxSrqHandle);
}

bool decode(::vxi11::XdrDecoder& in, ::vxi11::RemoteFunc& args)
{
    return in.u32(args.hostAddress) && in.u32(args.hostPort) && in.u32(args.program) &&
           in.u32(args.version) && in.u32(args.family);
}

bool decode(::vxi11::XdrDecoder& in, ::vxi11::PortMapping& args)
{
    return in.u32(args.program) && in.u32(args.version) && in.u32(args.protocol) &&
           in.u32(args.port);
}

bool decodeDocmd(::vxi11::XdrDecoder& in, std::uint32_t& link)
{
    std::uint32_t flags = 0;
    std::uint32_t ioTimeout = 0;
    std::uint32_t lockTimeout = 0;
    std::int32_t command = 0;
    bool networkOrder = false;
    std::int32_t dataSize = 0;
    std::string_view data;
    return in.u32(link) && in.u32(flags) && in.u32(ioTimeout) && in.u32(lockTimeout) &&
           in.i32(command) && in.boolean(networkOrder) && in.i32(dataSize) &&
           in.opaque(data, kMaxDocmdData);
}

bool decodeLink(::vxi11::XdrDecoder& in, std::uint32_t& link)
{
    return in.u32(link);
}

// The layout is the same for a refusal, where createLink() passes link 0.
void encodeCreateLinkResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint32_t link,
                          std::uint32_t abortPort, std::uint32_t maxRecvSize)
{
    out.i32(error);
    out.u32(link);
    out.u32(abortPort);
    out.u32(maxRecvSize);
}

void encodeWriteResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint32_t size)
{
    out.i32(error);
    out.u32(size);
}

// With 5 bytes of data this is 20 bytes of XDR: three units for error, reason and length, then the
// data padded to 8.
void encodeReadResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint32_t reason,
                    std::string_view data)
{
    out.i32(error);
    out.u32(reason);
    out.opaque(data);
}

void encodeReadStbResp(::vxi11::XdrEncoder& out, std::int32_t error, std::uint8_t stb)
{
    out.i32(error);
    out.u32(stb); // a u_char is a whole unit
}

void encodeDeviceError(::vxi11::XdrEncoder& out, std::int32_t error)
{
    out.i32(error);
}

void encodeDocmdResp(::vxi11::XdrEncoder& out, std::int32_t error)
{
    out.i32(error);
    // An empty opaque is still written, as its length of 0 is part of the result.
    out.opaque({});
}

// Same field order as the PortMapping decode() above, so that a mapping written here reads back.
void encode(::vxi11::XdrEncoder& out, const ::vxi11::PortMapping& mapping)
{
    out.u32(mapping.program);
    out.u32(mapping.version);
    out.u32(mapping.protocol);
    out.u32(mapping.port);
}

} // namespace serve::vxi11srv
