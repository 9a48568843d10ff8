/*
 * Writes each procedure's arguments in wire order and reads the create_link reply. XDR carries no
 * field names or tags, so the order of the calls in each function is the format itself.
 */
#include "vxi11_messages.h"

namespace vxi11 {

void encode(XdrEncoder& out, const CreateLinkParms& parms)
{
    out.i32(parms.clientId);
    out.boolean(parms.lockDevice);
    out.u32(parms.lockTimeout);
    out.opaque(parms.device);
}

void encode(XdrEncoder& out, const WriteParms& parms)
{
    out.u32(parms.link);
    out.u32(parms.ioTimeout);
    out.u32(parms.lockTimeout);
    out.u32(parms.flags);
    out.opaque(parms.data);
}

void encode(XdrEncoder& out, const ReadParms& parms)
{
    out.u32(parms.link);
    out.u32(parms.requestSize);
    out.u32(parms.ioTimeout);
    out.u32(parms.lockTimeout);
    out.u32(parms.flags);
    // Without the cast, a terminator of 0xFF would sign-extend to 0xFFFFFFFF where char is signed.
    out.u32(static_cast<unsigned char>(parms.termChar)); // a char is a whole unit
}

// The lock timeout goes before the I/O timeout here, the reverse of the read and write arguments.
void encode(XdrEncoder& out, const GenericParms& parms)
{
    out.u32(parms.link);
    out.u32(parms.flags);
    out.u32(parms.lockTimeout);
    out.u32(parms.ioTimeout);
}

void encode(XdrEncoder& out, const LockParms& parms)
{
    out.u32(parms.link);
    out.u32(parms.flags);
    out.u32(parms.lockTimeout);
}

void encode(XdrEncoder& out, const EnableSrqParms& parms)
{
    out.u32(parms.link);
    out.boolean(parms.enable);
    // A handle over the limit is cut, not refused: of 50 bytes the first 40 go out.
    out.opaque(parms.handle.substr(0, kMaxSrqHandle));
}

void encode(XdrEncoder& out, const RemoteFunc& parms)
{
    out.u32(parms.hostAddress);
    out.u32(parms.hostPort);
    out.u32(parms.program);
    out.u32(parms.version);
    out.u32(parms.family);
}

void encodeGetPort(XdrEncoder& out, std::uint32_t program, std::uint32_t version,
                   std::uint32_t protocol)
{
    out.u32(program);
    out.u32(version);
    out.u32(protocol);
    out.u32(0);
}

// Stops at the first field that cannot be read, so on false resp may be partly filled.
bool decode(XdrDecoder& in, CreateLinkResp& resp)
{
    return in.i32(resp.error) && in.u32(resp.link) && in.u32(resp.abortPort) &&
           in.u32(resp.maxRecvSize);
}

} // namespace vxi11
