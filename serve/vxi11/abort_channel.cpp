/*
 * Serves the calls of one abort connection in a loop: a record is read, decoded as an RPC call,
 * checked, answered and written before the next is read. The connection holds no links of its own;
 * the abort goes through the LinkRegistry, which the core channels fill with theirs. A failed
 * read, decode or write ends the loop.
 */
#include "abort_channel.h"

#include "core_messages.h"
#include "link_registry.h"
#include "rpc_call.h"
#include "rpc_message.h"
#include "serve_log.h"
#include "vxi11_errors.h"
#include "vxi11_messages.h"

namespace serve::vxi11srv {

namespace {

// A call on this channel is its header and a link id.
constexpr std::uint64_t kRecordLimit = 64 + 2 * (8 + ::vxi11::kMaxAuthLength) + 4;

} // namespace

void runAbortChannel(RecordSocket& socket, LinkRegistry& registry, const std::string& peer)
{
    const std::string host = peerHostOf(socket.descriptor());
    std::string record;
    for (;;) {
        const RecordRead got = socket.read(record, kRecordLimit);
        if (got != RecordRead::Complete) {
            // An ordinary close ends the channel without a log line.
            if (got != RecordRead::Closed) {
                logLine("VXI-11 abort channel of " + peer +
                        " dropped: a record too long or "
                        "left unfinished");
            }
            return;
        }
        ::vxi11::XdrDecoder in(record);
        RpcCall call;
        if (!decodeRpcCall(in, call)) {
            logLine("VXI-11 abort channel of " + peer + " dropped: it sent no RPC call");
            return;
        }
        RpcReply reply(call.xid, AcceptStat::Success);
        std::uint32_t link = 0;
        // Checked from the outside in: RPC version, program, program version, procedure,
        // arguments. The reply names the first thing wrong, and the connection stays open.
        if (call.rpcVersion != 2) {
            reply = RpcReply::rpcVersionMismatch(call.xid);
        } else if (call.program != ::vxi11::kDeviceAsync.number) {
            reply = RpcReply(call.xid, AcceptStat::ProgramUnavailable);
        } else if (call.version != ::vxi11::kDeviceAsync.version) {
            reply = RpcReply(call.xid, AcceptStat::ProgramMismatch);
        } else if (call.procedure == ::vxi11::kNullProcedure) {
            // answered as it is
        } else if (call.procedure != ::vxi11::kDeviceAbort) {
            reply = RpcReply(call.xid, AcceptStat::ProcedureUnavailable);
        } else if (!decodeLink(in, link)) {
            reply = RpcReply(call.xid, AcceptStat::GarbageArguments);
        } else {
            ::vxi11::XdrEncoder out = reply.encoder();
            // The client's host goes to the registry with the id; a refusal, whatever its reason,
            // reads as InvalidLink.
            encodeDeviceError(out,
                              registry.abort(link, host) ? ::vxi11::NoError : ::vxi11::InvalidLink);
        }
        if (!socket.write(reply.record())) {
            return;
        }
    }
}

} // namespace serve::vxi11srv
