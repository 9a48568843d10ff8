// The emulated instrument behind a VXI-11 face of this folder's own, as a program for the
// Python tests (PyVISA on both backends): portmapper on 111, core and abort channels on ports
// of their own, device_lock across links. Prints "ready" once it listens; runs until its
// standard input closes. Run it in a private network namespace.
#include "emulated_instrument.h"
#include "scripted_rpc_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

namespace {

using namespace scripted_rpc;

// Device error codes of VXI-11, sent as the first word of a result.
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kLocked = 11;
constexpr std::uint32_t kNoLockHeld = 12;
constexpr std::uint32_t kIoTimeout = 15;

// core() serves all links and shares the instrument, the half-written messages and the lock holder
// between them under m_mutex. The abort and portmapper handlers touch none of these and answer
// without the mutex, so an abort is acknowledged even while a core call holds it.
class Vxi11Instrument {
  public:
    std::uint16_t abortPort() const { return m_abort.port(); }

  private:
    struct Link {
        std::string message; // what came of the message under way
    };

    // XDR opaque data: length, bytes, zeros up to a multiple of four. Five bytes get 3 zeros; for
    // eight, the outer remainder turns 4 into 0.
    std::string padded(const std::string& data)
    {
        return be32(static_cast<std::uint32_t>(data.size())) + data +
               std::string((4 - data.size() % 4) % 4, '\0');
    }

    // Another link's lock keeps this one out for up to lock_timeout (flags' waitlock).
    bool lockedOut(std::unique_lock<std::mutex>& lock, std::uint32_t link, std::uint32_t flags,
                   std::uint32_t lockTimeout)
    {
        // The holder's own link counts as free, so a second device_lock from it succeeds at once.
        const auto free = [&] { return !m_lockHolder || *m_lockHolder == link; };
        if ((flags & 1) != 0) {
            // Waiting releases the mutex, which lets the holder's device_unlock or destroy_link in
            // to notify. Without the waitlock bit the answer is immediate.
            m_lockFreed.wait_for(lock, std::chrono::milliseconds(lockTimeout), free);
        }
        return !free();
    }

    bool core(const Call& call, int fd)
    {
        // A unique_lock, because lockedOut and the device_read loop have to give the mutex up
        // while they wait.
        std::unique_lock lock(m_mutex);
        const std::string& a = call.arguments;
        // The procedures that use `link` have it as their first argument; create_link has a client
        // id there and ignores it.
        const std::uint32_t link = u32At(a, 0);
        const auto error = [&](std::uint32_t code) {
            return sendAll(fd, replyRecord(call.xid, be32(code)));
        };
        switch (call.procedure) {
        case 10: { // create_link
            // Ids count up from 0. The answer gives error 0, the id, the abort port and 4096 as
            // the largest write accepted.
            const std::uint32_t id = m_nextLink++;
            m_links[id] = {};
            return sendAll(
                fd, replyRecord(call.xid, be32(0) + be32(id) + be32(m_abort.port()) + be32(4096)));
        }
        case 11: { // device_write
            // Argument offsets: link 0, I/O timeout 4, lock timeout 8, flags 12, data length 16,
            // data from 20.
            if (lockedOut(lock, link, u32At(a, 12), u32At(a, 8))) {
                return sendAll(fd, replyRecord(call.xid, be32(kLocked) + be32(0)));
            }
            const std::uint32_t length = u32At(a, 16);
            Link& state = m_links[link];
            state.message += a.substr(20, length);
            // Pieces gather in the link until one carries the END flag (0x08). The instrument then
            // gets the whole message, without a final LF.
            if ((u32At(a, 12) & 0x08) != 0) {
                std::string message = std::move(state.message);
                state.message.clear();
                if (!message.empty() && message.back() == '\n') {
                    message.pop_back();
                }
                m_instrument.onMessage(message);
            }
            return sendAll(fd, replyRecord(call.xid, be32(0) + be32(length)));
        }
        case 12: { // device_read: what the instrument has, or error 15 after io_timeout
            // Here the requested size sits at 4, the I/O timeout at 8, the lock timeout at 12 and
            // the flags at 16, each one place later than in device_write.
            if (lockedOut(lock, link, u32At(a, 16), u32At(a, 12))) {
                return sendAll(fd, replyRecord(call.xid, be32(kLocked) + be32(0) + be32(0)));
            }
            const auto due =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(u32At(a, 8));
            while (!m_instrument.hasOutput() && std::chrono::steady_clock::now() < due) {
                // The mutex is free during each 2 ms sleep, so other calls can reach the
                // instrument and produce the output awaited here.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lock.lock();
            }
            if (!m_instrument.hasOutput()) {
                return sendAll(fd, replyRecord(call.xid, be32(kIoTimeout) + be32(0) + be32(0)));
            }
            const auto piece = m_instrument.takeBytes(u32At(a, 4));
            // Why the read ended: 4 for the end of the message, 1 when the requested count was
            // filled, 0 for neither. Asking for 10 of 25 bytes gives 1.
            const std::uint32_t reason =
                piece.endOfMessage ? 4u : (piece.bytes.size() == u32At(a, 4) ? 1u : 0u);
            return sendAll(fd, replyRecord(call.xid, be32(0) + be32(reason) + padded(piece.bytes)));
        }
        case 13: // device_readstb
            return sendAll(fd, replyRecord(call.xid, be32(0) + be32(m_instrument.serialPoll())));
        case 14: // device_trigger
            m_instrument.onTrigger();
            return error(kNoError);
        case 15: // device_clear
            m_instrument.clear();
            // A message half written on this link goes too, or its start would be joined to the
            // next command.
            m_links[link].message.clear();
            return error(kNoError);
        case 18: // device_lock
            if (lockedOut(lock, link, u32At(a, 4), u32At(a, 8))) {
                return error(kLocked);
            }
            m_lockHolder = link;
            return error(kNoError);
        case 19: // device_unlock
            // An empty holder compares unequal to any link, so unlocking without a lock and
            // unlocking another link's lock both end in error 12.
            if (m_lockHolder != link) {
                return error(kNoLockHeld);
            }
            m_lockHolder.reset();
            m_lockFreed.notify_all();
            return error(kNoError);
        case 23: // destroy_link
            // A link that goes away gives up its lock, or the others would stay locked out for
            // good.
            if (m_lockHolder == link) {
                m_lockHolder.reset();
                m_lockFreed.notify_all();
            }
            m_links.erase(link);
            return error(kNoError);
        default: // remote, local, interrupt channel: taken, without a device behind them
            return error(kNoError);
        }
    }

    bool portmapper(const Call& call, int fd)
    {
        // GETPORT's first argument is the program asked for. Port 0 is the portmapper's way of
        // saying that it is not registered.
        const bool isCore = u32At(call.arguments, 0) == 0x0607AF;
        return sendAll(fd, replyRecord(call.xid, be32(isCore ? m_core.port() : 0)));
    }

    std::mutex m_mutex;
    std::condition_variable m_lockFreed;
    EmulatedInstrument m_instrument{"BenchTalk,Emulated VXI-11,0,1.0"};
    std::map<std::uint32_t, Link> m_links;
    std::uint32_t m_nextLink = 0;
    std::optional<std::uint32_t> m_lockHolder;
    // The servers are declared after the state their handlers use: they are built last and
    // destroyed first. The core server comes before the portmapper, which hands out its port.
    Server m_abort{
        0, [](const Call& call, int fd) { return sendAll(fd, replyRecord(call.xid, be32(0))); }};
    Server m_core{0, [this](const Call& c, int fd) { return core(c, fd); }};
    Server m_portmapper{111, [this](const Call& c, int fd) { return portmapper(c, fd); }};
};

} // namespace

int main()
{
    // The servers are constructed before "ready" is printed, so a parent that waits for the word
    // can connect.
    Vxi11Instrument instrument;
    std::printf("ready\n");
    // Output to a pipe is buffered in full; without the flush the parent would wait for a line
    // still held here.
    std::fflush(stdout);
    char byte;
    // Input bytes are discarded. End of file or an error ends the loop and, with it, the
    // instrument.
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
