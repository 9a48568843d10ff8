/*
 * Puts one finished reply on a TCP socket, plain or spoilt by the armed faults. The plain way
 * hands mark, head, results, bulk and padding to sendAll as separate pieces, so the bulk is not
 * copied here; the shaped way joins them and lets markRecord cut the result. The faults are tested
 * in order: silence first, then garbage, then the huge mark, each of which ends the call before
 * the others count.
 */
#include "reply_sender.h"

#include "rpc_message.h"
#include "socket_io.h"
#include "vxi11_numbers.h"

#include <sys/socket.h>
#include <sys/uio.h>

namespace {

void putXid(std::string& message, std::uint32_t xid)
{
    for (int i = 0; i < 4; ++i) {
        message[static_cast<std::size_t>(i)] = static_cast<char>(xid >> (24 - 8 * i));
    }
}

} // namespace

bool sendReply(int socket, const OutgoingReply& reply, const ServerFaults& faults,
               std::optional<std::uint32_t> previousXid)
{
    if (faults.neverAnswer) {
        return true;
    }
    // The outer % 4 keeps a full word from being padded: 5 bytes give (4 - 1) % 4 = 3, 8 bytes
    // give 4 % 4 = 0.
    const std::string_view padding("\0\0\0", (4 - reply.bulk.size() % 4) % 4);
    if (faults.garbage) {
        return sendAll(socket, markRecord("\x13\x37 this is no RPC reply at all \xff\xfe"));
    }
    if (faults.hugeRecord) {
        return sendAll(socket, std::string_view("\xff\xff\xff\xff\0\0\0\0", 8));
    }
    const bool shaped =
        faults.fragmentSize || faults.staleXid || faults.dropMidAnswer || faults.resetMidAnswer;
    if (!shaped) {
        const std::size_t length =
            reply.head.size() + reply.results.size() + reply.bulk.size() + padding.size();
        XdrWriter mark;
        mark.putUint(static_cast<std::uint32_t>(length) | rpc::kLastFragment);
        return sendAll(socket, {mark.bytes(), reply.head, reply.results, reply.bulk, padding});
    }
    const std::string message = reply.head + reply.results + reply.bulk + std::string(padding);
    const std::size_t fragmentSize = faults.fragmentSize.value_or(0);
    if (faults.staleXid) {
        std::string stale = message;
        putXid(stale, previousXid.value_or(reply.xid - 1)); // the first call's: one before it
        if (!sendAll(socket, markRecord(stale, fragmentSize))) {
            return false;
        }
    }
    const std::string marked = markRecord(message, fragmentSize);
    if (faults.dropMidAnswer || faults.resetMidAnswer) {
        // The result is not needed: the connection is to close either way.
        sendAll(socket, std::string_view(marked).substr(0, marked.size() / 2));
        if (faults.resetMidAnswer) {
            const linger abortive{1, 0}; // the close that follows sends RST
            ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        return false;
    }
    return sendAll(socket, marked);
}
