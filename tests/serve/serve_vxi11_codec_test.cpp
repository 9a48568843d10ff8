// The server's side of the RPC and VXI-11 codec against byte strings written from the
// protocols' definitions: call headers it must refuse to read, each kind of reply, the
// arguments' bounds.
#include "core_messages.h"
#include "rpc_call.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using serve::vxi11srv::AcceptStat;
using serve::vxi11srv::RpcCall;
using serve::vxi11srv::RpcReply;

// Each value becomes one XDR word of four bytes, high byte first: words({7, 0}) is 00 00 00 07 00
// 00 00 00.
std::string words(std::initializer_list<std::uint32_t> values)
{
    std::string bytes;
    vxi11::XdrEncoder out(bytes);
    for (const std::uint32_t value : values) {
        out.u32(value);
    }
    return bytes;
}

TEST(ServeVxi11Codec, CallHeadersAreReadOrRefused)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool isCall;
    };
    // The words are XID, message type (0 for a call), RPC version, program, its version,
    // procedure, then flavor and length of the credentials and of the verifier. In the second row
    // the two zero words after 8 are the credentials themselves. 404 is the first multiple of four
    // beyond 400.
    const Case cases[] = {
        {"a call, no credentials", words({7, 0, 2, 0x0607AF, 1, 10, 0, 0, 0, 0}), true},
        {"a call with 8 bytes of credentials", words({7, 0, 2, 0x0607AF, 1, 10, 1, 8, 0, 0, 0, 0}),
         true},
        {"a reply", words({7, 1, 0, 0, 0, 0}), false},
        {"cut inside the verifier", words({7, 0, 2, 0x0607AF, 1, 10, 0, 0, 0}), false},
        {"credentials longer than 400 bytes", words({7, 0, 2, 0x0607AF, 1, 10, 1, 404}), false},
        {"credentials longer than the record", words({7, 0, 2, 0x0607AF, 1, 10, 1, 40}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vxi11::XdrDecoder in(c.bytes);
        RpcCall call;
        EXPECT_EQ(serve::vxi11srv::decodeRpcCall(in, call), c.isCall);
        if (c.isCall) {
            EXPECT_EQ(call.xid, 7u);
            EXPECT_EQ(call.procedure, 10u);
            // Nothing left means that credentials and verifier were both consumed, so arguments
            // would be read from the right place.
            EXPECT_EQ(in.left(), 0u);
        }
    }
}

TEST(ServeVxi11Codec, RepliesCarryTheirKind)
{
    // Drops the record mark in front, so that the expected words begin at the XID.
    const auto body = [](RpcReply reply) { return reply.record().substr(RpcReply::kMarkBytes); };
    EXPECT_EQ(body(RpcReply(9, AcceptStat::Success)), words({9, 1, 0, 0, 0, 0}));
    EXPECT_EQ(body(RpcReply(9, AcceptStat::ProcedureUnavailable)), words({9, 1, 0, 0, 0, 3}));
    EXPECT_EQ(body(RpcReply(9, AcceptStat::GarbageArguments)), words({9, 1, 0, 0, 0, 4}));
    // A program mismatch also tells the lowest and highest version served: 1 and 1 unless the
    // caller gives others.
    EXPECT_EQ(body(RpcReply(9, AcceptStat::ProgramMismatch)), words({9, 1, 0, 0, 0, 2, 1, 1}));
    EXPECT_EQ(body(RpcReply(9, AcceptStat::ProgramMismatch, 2, 2)),
              words({9, 1, 0, 0, 0, 2, 2, 2}));
    // A denied reply has no verifier: after reply status 1 come 0 for the version mismatch and the
    // RPC versions spoken, 2 to 2.
    EXPECT_EQ(body(RpcReply::rpcVersionMismatch(9)), words({9, 1, 1, 0, 2, 2}));
}

TEST(ServeVxi11Codec, ArgumentsAreBoundedBeforeTheyAreKept)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool decodes;
    };
    // device_write: link, io_timeout, lock_timeout, flags, data
    const Case cases[] = {
        {"data within the bound", words({1, 100, 0, 8, 4}) + "*IDN", true},
        {"data beyond the bound", words({1, 100, 0, 8, 9}) + std::string(12, 'x'), false},
        {"a length of 2^32-1", words({1, 100, 0, 8, 0xFFFFFFFFu}), false},
        {"data past the record's end", words({1, 100, 0, 8, 8}) + "*IDN", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vxi11::XdrDecoder in(c.bytes);
        vxi11::WriteParms args;
        EXPECT_EQ(serve::vxi11srv::decode(in, args, 8), c.decodes);
    }
    // device_enable_srq: a boolean is 0 or 1, a handle at most 40 bytes.
    for (const auto& [bytes, decodes] :
         {std::pair{words({1, 1, 3}) + std::string("abc\0", 4), true},
          std::pair{words({1, 2, 0}), false},
          std::pair{words({1, 1, 41}) + std::string(44, 'h'), false}}) {
        // The explicit length 4 keeps the zero byte that pads "abc" to a whole word; 41 bytes
        // likewise pad to 44, so that handle is refused for its length and not for missing bytes.
        vxi11::XdrDecoder in(bytes);
        vxi11::EnableSrqParms args;
        EXPECT_EQ(serve::vxi11srv::decode(in, args), decodes);
    }
}

} // namespace
