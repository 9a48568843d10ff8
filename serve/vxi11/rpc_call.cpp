/*
 * Reads the header of an RPC call and builds the headers of replies and outgoing calls, each
 * behind four zero bytes held for the record mark.
 */
#include "rpc_call.h"

#include "rpc_message.h"

namespace serve::vxi11srv {

namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kAccepted = 0;
constexpr std::uint32_t kDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthNone = 0;

// The flavor is read and ignored; the body is read only to move past it, and one over the length
// limit fails the call.
bool skipAuth(::vxi11::XdrDecoder& in)
{
    std::uint32_t flavor = 0;
    std::string body;
    return in.u32(flavor) && in.opaque(body, ::vxi11::kMaxAuthLength);
}

} // namespace

bool decodeRpcCall(::vxi11::XdrDecoder& in, RpcCall& call)
{
    std::uint32_t type = 0;
    // Fields are read in wire order and the chain stops at the first failure, leaving `call`
    // partly filled. rpcVersion is stored but not compared with 2, so that check is left to the
    // caller, which has the xid for a denial.
    return in.u32(call.xid) && in.u32(type) && type == kCall && in.u32(call.rpcVersion) &&
           in.u32(call.program) && in.u32(call.version) && in.u32(call.procedure) && skipAuth(in) &&
           skipAuth(in);
}

RpcReply::RpcReply(std::uint32_t xid, AcceptStat stat, std::uint32_t lowestVersion,
                   std::uint32_t highestVersion)
    : m_bytes(kMarkBytes, '\0')
{
    ::vxi11::XdrEncoder out(m_bytes);
    out.u32(xid);
    out.u32(kReply);
    out.u32(kAccepted);
    out.u32(kAuthNone); // verifier
    out.u32(0);
    out.u32(static_cast<std::uint32_t>(stat));
    // Only this status carries the version range; after any other, results would start right here.
    if (stat == AcceptStat::ProgramMismatch) {
        out.u32(lowestVersion);
        out.u32(highestVersion);
    }
}

RpcReply RpcReply::rpcVersionMismatch(std::uint32_t xid)
{
    RpcReply reply;
    reply.m_bytes.assign(kMarkBytes, '\0');
    ::vxi11::XdrEncoder out(reply.m_bytes);
    out.u32(xid);
    out.u32(kReply);
    out.u32(kDenied);
    out.u32(kRpcMismatch);
    // Lowest and highest RPC version supported, both 2.
    out.u32(2);
    out.u32(2);
    return reply;
}

std::string beginCallRecord(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                            std::uint32_t procedure)
{
    std::string bytes(RpcReply::kMarkBytes, '\0');
    ::vxi11::XdrEncoder out(bytes);
    ::vxi11::encodeCallHeader(out, xid, {program, version}, procedure);
    return bytes;
}

} // namespace serve::vxi11srv
