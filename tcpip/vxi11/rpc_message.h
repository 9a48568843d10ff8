// ONC RPC (version 2) calls and replies, as a VXI-11 client writes and reads them: the call's
// header with no credentials, the reply's header up to its results.
#pragma once

#include "visa_types.h"
#include "xdr.h"

#include <cstdint>

namespace vxi11 {

struct RpcProgram {
    std::uint32_t number = 0;
    std::uint32_t version = 0;
};

inline constexpr RpcProgram kPortmapper{100000, 2};
inline constexpr RpcProgram kDeviceCore{0x0607AF, 1};
inline constexpr RpcProgram kDeviceAsync{0x0607B0, 1};
inline constexpr RpcProgram kDeviceInterrupt{0x0607B1, 1};

// A verifier longer than this is no RPC message.
inline constexpr std::uint32_t kMaxAuthLength = 400;

void encodeCallHeader(XdrEncoder& out, std::uint32_t xid, RpcProgram program,
                      std::uint32_t procedure);

enum class ReplyKind {
    Results,   // accepted and run: the procedure's results follow
    NotOurs,   // a reply to another call (a stale one), or a call: to be skipped
    Refused,   // accepted but not run, or denied: `refusal` says how it ends the call
    Malformed, // not an RPC reply: the stream cannot be trusted any more
};
struct ReplyHeader {
    ReplyKind kind = ReplyKind::Malformed;
    ViStatus refusal = VI_SUCCESS;
};
ReplyHeader decodeReplyHeader(XdrDecoder& in, std::uint32_t xid);

// A call as a server reads it (the interrupt channel's device_intr_srq).
struct CallHeader {
    std::uint32_t xid = 0;
    RpcProgram program;
    std::uint32_t procedure = 0;
};
bool decodeCallHeader(XdrDecoder& in, CallHeader& call);

} // namespace vxi11
