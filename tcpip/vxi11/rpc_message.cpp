/*
 * Writes and reads the ONC RPC headers that stand before arguments and results, without doing any
 * I/O. The decoders consume exactly the header on success, so the same XdrDecoder goes on with the
 * body. Replies are sorted into results, refusals with a VISA status, messages for someone else,
 * and nonsense.
 */
#include "rpc_message.h"

namespace vxi11 {

namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kAccepted = 0;
constexpr std::uint32_t kDenied = 1;
constexpr std::uint32_t kAuthNone = 0;

enum AcceptStatus : std::uint32_t {
    Success = 0,
    ProgramUnavailable = 1,
    ProgramMismatch = 2,
    ProcedureUnavailable = 3,
    GarbageArguments = 4,
    SystemError = 5,
};

// Reads past the flavor and the body, whatever they hold; a body longer than kMaxAuthLength fails.
bool skipAuth(XdrDecoder& in)
{
    std::uint32_t flavor = 0;
    std::string body;
    return in.u32(flavor) && in.opaque(body, kMaxAuthLength);
}

} // namespace

void encodeCallHeader(XdrEncoder& out, std::uint32_t xid, RpcProgram program,
                      std::uint32_t procedure)
{
    // Ten words, 40 bytes in all; the arguments follow directly.
    out.u32(xid);
    out.u32(kCall);
    out.u32(2); // RPC version
    out.u32(program.number);
    out.u32(program.version);
    out.u32(procedure);
    out.u32(kAuthNone); // credentials
    out.u32(0);
    out.u32(kAuthNone); // verifier
    out.u32(0);
}

ReplyHeader decodeReplyHeader(XdrDecoder& in, std::uint32_t xid)
{
    std::uint32_t replyXid = 0;
    std::uint32_t type = 0;
    if (!in.u32(replyXid) || !in.u32(type)) {
        return {ReplyKind::Malformed};
    }
    // Tested before the XID: a call is no answer, even when its XID matches. Eight bytes are
    // enough to reach NotOurs.
    if (type == kCall) {
        return {ReplyKind::NotOurs};
    }
    if (type != kReply) {
        return {ReplyKind::Malformed};
    }
    if (replyXid != xid) {
        return {ReplyKind::NotOurs};
    }
    std::uint32_t replyStatus = 0;
    if (!in.u32(replyStatus)) {
        return {ReplyKind::Malformed};
    }
    // Returns without reading the reason, so 12 bytes are enough to decode a denial.
    if (replyStatus == kDenied) {
        // An RPC version we do not speak, or credentials refused: neither is the device's.
        return {ReplyKind::Refused, VI_ERROR_NPERMISSION};
    }
    std::uint32_t accept = 0;
    if (replyStatus != kAccepted || !skipAuth(in) || !in.u32(accept)) {
        return {ReplyKind::Malformed};
    }
    switch (accept) {
    case Success:
        return {ReplyKind::Results};
    case ProgramUnavailable:
    case ProgramMismatch:
    case ProcedureUnavailable:
        return {ReplyKind::Refused, VI_ERROR_NSUP_OPER};
    case GarbageArguments:
    case SystemError:
        return {ReplyKind::Refused, VI_ERROR_IO};
    default:
        return {ReplyKind::Malformed};
    }
}

bool decodeCallHeader(XdrDecoder& in, CallHeader& call)
{
    std::uint32_t type = 0;
    std::uint32_t version = 0;
    // Stops at the first mismatch, so `call` may be partly filled when this is false. The two
    // skips pass over credentials and verifier.
    return in.u32(call.xid) && in.u32(type) && type == kCall && in.u32(version) && version == 2 &&
           in.u32(call.program.number) && in.u32(call.program.version) && in.u32(call.procedure) &&
           skipAuth(in) && skipAuth(in);
}

} // namespace vxi11
