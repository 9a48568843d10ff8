// A VXI-11 device for the client's tests, on the scripted RPC server: portmapper on 111, core
// and abort channels on ports of their own, with switches that make it hostile.
#pragma once

#include "scripted_rpc_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scripted_rpc {

// Acts on device_read alone, and only while errorCode is 0; other calls get their usual reply
// whichever value is set.
enum class Hostility {
    None,
    Garbage,         // bytes that are no record at all
    HugeRecord,      // a record mark saying 2^31 - 1 bytes
    StaleFirst,      // a reply to an earlier XID before the right one
    Fragmented,      // the right reply in three fragments
    ResetMidBlock,   // half the answer, then a reset
    Silent,          // takes the call, never answers
    LongerThanCount, // more data than the read asked for
};

struct Piece {
    std::string data;
    std::uint32_t flags;
};

// A VXI-11 device: portmapper on 111, core and abort channels on ports of their own.
class ScriptedDevice {
  public:
    // The size is only announced in the create_link reply; longer writes are still accepted.
    explicit ScriptedDevice(std::uint32_t maxRecvSize = 1024) : m_maxRecvSize(maxRecvSize) {}

    // Guards the fields below against the server threads, so a test holds it while it reads or
    // changes them during traffic.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Piece> writes;
    // Filled in step, one entry in each per device_read, including reads refused with errorCode.
    std::vector<std::uint32_t> readRequests, readFlags;
    std::vector<std::uint32_t> procedures;
    // What the device has left to say: each read takes its bytes off the front.
    std::string answer;
    Hostility hostility = Hostility::None;
    std::uint32_t errorCode = 0; // answered to every call but create_link
    int aborts = 0;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> interruptChannel;
    std::string srqHandle;

    std::uint16_t corePort() const { return m_core.port(); }
    std::uint16_t abortPort() const { return m_abort.port(); }

  private:
    bool core(const Call& call, int fd)
    {
        // Held until the reply is sent, read() included. Waiters woken by the notify below cannot
        // look until it is released, so they find the call's effects already stored.
        std::unique_lock lock(mutex);
        procedures.push_back(call.procedure);
        changed.notify_all();
        const std::string& a = call.arguments;
        switch (call.procedure) {
        case 10: // create_link: link 0, our abort port, maxRecvSize
            return sendAll(fd, replyRecord(call.xid, be32(0) + be32(0) + be32(m_abort.port()) +
                                                         be32(m_maxRecvSize)));
        case 11: { // device_write
            const std::uint32_t length = u32At(a, 16);
            // Flags are the fourth argument word, then come the data's length and bytes; cutting
            // at length drops the XDR padding.
            writes.push_back({a.substr(20, length), u32At(a, 12)});
            return sendAll(fd, replyRecord(call.xid, be32(errorCode) + be32(length)));
        }
        case 12:
            return read(call, fd);
        case 13: // device_readstb
            return sendAll(fd, replyRecord(call.xid, be32(errorCode) + be32(0x50)));
        case 25: // create_intr_chan
            interruptChannel = {u32At(a, 0), static_cast<std::uint16_t>(u32At(a, 4))};
            break;
        case 20: // device_enable_srq
            srqHandle = a.substr(12, u32At(a, 8));
            break;
        default:
            break;
        }
        return sendAll(fd, replyRecord(call.xid, be32(errorCode)));
    }

    // Called by core() with the mutex held. It works out an honest result first, then lets
    // hostility decide how that reaches the client.
    bool read(const Call& call, int fd)
    {
        const std::uint32_t request = u32At(call.arguments, 4);
        const std::uint32_t flags = u32At(call.arguments, 16);
        const char termChar = static_cast<char>(u32At(call.arguments, 20));
        readRequests.push_back(request);
        readFlags.push_back(flags);
        if (errorCode != 0) {
            return sendAll(fd, replyRecord(call.xid, be32(errorCode) + be32(0) + be32(0)));
        }
        std::size_t take = std::min<std::size_t>(request, answer.size());
        std::uint32_t reason = 0;
        const std::size_t termAt = (flags & 0x80) != 0 ? answer.find(termChar) : std::string::npos;
        // A terminator beyond the requested count does not end this read. With "1.5\n" waiting, a
        // line feed as termChar and a request of 100, termAt is 3, so 4 bytes go out with reason
        // 2.
        if (termAt != std::string::npos && termAt < take) {
            take = termAt + 1;
            reason = 2;
        } else if (take == answer.size()) {
            // A 25-byte answer read 10 at a time without a terminator gives reasons 1, 1 and 4;
            // read with a request of exactly 25 it gives 5.
            reason = 4 | (take == request ? 1 : 0); // END, and the count when it ends there
        } else {
            reason = 1;
        }
        std::string data = answer.substr(0, take);
        // Taken off before the reply is sent, so a hostile reply uses up these bytes even if the
        // client never gets them.
        answer.erase(0, take);
        if (hostility == Hostility::LongerThanCount) {
            // Adds 8 bytes, so the reply exceeds the request only when the honest data falls less
            // than 8 short of it.
            data += "and more";
        }
        // XDR pads to a multiple of four: 5 bytes gain 3, and the outer remainder keeps 8 bytes
        // from gaining 4. The length sent is the unpadded one.
        const auto padded = data + std::string((4 - data.size() % 4) % 4, '\0');
        const std::string results =
            be32(0) + be32(reason) + be32(static_cast<std::uint32_t>(data.size())) + padded;
        switch (hostility) {
        case Hostility::Garbage:
            // Read as a mark, the first four bytes announce a non-final fragment of about 1.5
            // billion bytes.
            return sendAll(fd, std::string(64, '\x5a'));
        case Hostility::HugeRecord:
            return sendAll(fd, be32(0xFFFFFFFFu) + be32(call.xid) + be32(1));
        case Hostility::StaleFirst:
            return sendAll(fd, replyRecord(call.xid - 1, be32(0) + be32(4) + be32(4) + "old!") +
                                   replyRecord(call.xid, results));
        case Hostility::Fragmented: {
            // The single mark is dropped because each fragment brings its own. With 5 data bytes
            // the body is 44 bytes, sent as 14, 14 and 16, so the cuts fall inside words; only the
            // last mark has the top bit.
            const std::string whole = replyRecord(call.xid, results).substr(4);
            const std::size_t third = whole.size() / 3;
            return sendAll(
                fd, be32(static_cast<std::uint32_t>(third)) + whole.substr(0, third) +
                        be32(static_cast<std::uint32_t>(third)) + whole.substr(third, third) +
                        be32(0x80000000u | static_cast<std::uint32_t>(whole.size() - 2 * third)) +
                        whole.substr(2 * third));
        }
        case Hostility::ResetMidBlock: {
            const std::string whole = replyRecord(call.xid, results);
            sendAll(fd, whole.substr(0, whole.size() / 2));
            // A zero linger time makes close send a reset instead of an orderly end; returning
            // false has the server do that close.
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return false;
        }
        case Hostility::Silent:
            // Remembered so that abort() can finish this read later; returning true keeps the
            // connection open meanwhile.
            m_pendingRead = {fd, call.xid};
            return true;
        case Hostility::None:
        case Hostility::LongerThanCount:
            break;
        }
        return sendAll(fd, replyRecord(call.xid, results));
    }

    bool abort(const Call& call, int fd)
    {
        const std::lock_guard lock(mutex);
        ++aborts;
        if (m_pendingRead) {
            // Answers the waiting read on its own core connection with error 23, VXI-11's abort,
            // before the abort call gets its own reply.
            sendAll(m_pendingRead->first,
                    replyRecord(m_pendingRead->second, be32(23) + be32(0) + be32(0)));
            m_pendingRead.reset();
        }
        changed.notify_all();
        return sendAll(fd, replyRecord(call.xid, be32(0)));
    }

    bool portmapper(const Call& call, int fd)
    {
        // Only the program number is compared, with that of the VXI-11 core channel; port 0 tells
        // the client that a program is not registered.
        const bool core = u32At(call.arguments, 0) == 0x0607AF;
        return sendAll(fd, replyRecord(call.xid, be32(core ? m_core.port() : 0)));
    }

    std::uint32_t m_maxRecvSize;
    std::optional<std::pair<int, std::uint32_t>> m_pendingRead;
    // The servers come last because their threads may call back as soon as each is built, and are
    // joined before the fields above are destroyed. The core channel reports m_abort's port and
    // the portmapper m_core's, which fixes their order too.
    scripted_rpc::Server m_abort{0, [this](const Call& c, int fd) { return abort(c, fd); }};
    scripted_rpc::Server m_core{0, [this](const Call& c, int fd) { return core(c, fd); }};
    // Port 111 is fixed and normally privileged; if it cannot be bound, the Server constructor
    // throws and no device is made.
    scripted_rpc::Server m_portmapper{111,
                                      [this](const Call& c, int fd) { return portmapper(c, fd); }};
};

} // namespace scripted_rpc
