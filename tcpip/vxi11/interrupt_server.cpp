/*
 * A private thread waits in poll on a stop signal, the listener and the connected callers, and
 * turns matching device_intr_srq records into serviceRequested() on the sink. listen() makes the
 * socket ready before it builds the object, whose constructor starts the thread. serve() keeps
 * each caller's bytes in a string of its own and hands it to takeRecords() after each successful
 * recv. The caller list belongs to the thread alone; the sink pointer is shared with other threads
 * and goes under m_mutex.
 */
#include "interrupt_server.h"

#include "rpc_message.h"
#include "vxi11_messages.h"
#include "xdr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vxi11 {

namespace {

constexpr std::uint32_t kLastFragment = 0x80000000u;
// A device_intr_srq is its header and a handle of at most 40 bytes; a connection that sends
// more than this without a whole record is no interrupt channel.
constexpr std::size_t kMaxRecord = 512;
// Devices that may call at once (one usually does, and stays).
constexpr std::size_t kMaxCallers = 8;

} // namespace

std::unique_ptr<InterruptServer> InterruptServer::listen(const std::string& localAddress,
                                                         std::string handle)
{
    // The port stays 0, so bind picks a free one; getsockname below writes the chosen port back
    // into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, localAddress.c_str(), &address.sin_addr) != 1) {
        return nullptr;
    }
    // Non-blocking, so a connection that vanishes between poll and accept4 cannot hang the thread.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The object owns `fd` from here. Address and port leave network order here, once.
    return std::unique_ptr<InterruptServer>(new InterruptServer(
        fd, ntohl(address.sin_addr.s_addr), ntohs(address.sin_port), std::move(handle)));
}

// The thread may run before this constructor returns; m_thread is declared last so that the mutex,
// the stop signal and the sink exist by then.
InterruptServer::InterruptServer(int listener, std::uint32_t address, std::uint16_t port,
                                 std::string handle)
    : m_listener(listener), m_address(address), m_port(port), m_handle(std::move(handle)),
      m_thread([this] { serve(); })
{
}

InterruptServer::~InterruptServer()
{
    // poll waits without a time limit, so the stop must be raised before the join. The listener is
    // closed after it, when nothing polls it any more.
    m_stop.raiseForGood();
    m_thread.join();
    ::close(m_listener);
}

void InterruptServer::setSink(ServiceRequestSink* sink)
{
    // takeRecords() holds this lock while it calls the sink, so once setSink returns the former
    // sink is no longer in use. A sink must not call setSink from serviceRequested(): the mutex is
    // not recursive.
    const std::lock_guard lock(m_mutex);
    m_sink = sink;
}

void InterruptServer::takeRecords(std::string& pending)
{
    // One record may span fragments; the body is gathered apart from the marks.
    for (;;) {
        // An unfinished record stays in `pending` untouched and is gathered again from its first
        // mark next time. Fragments of 4 and 40 bytes, the second marked last, give a 44-byte body
        // and erase 52 bytes.
        std::string body;
        std::size_t at = 0;
        bool whole = false;
        while (pending.size() - at >= 4) {
            const std::uint32_t mark = readBigEndian32(pending.data() + at);
            const std::size_t length = mark & ~kLastFragment;
            if (pending.size() - at - 4 < length) {
                break;
            }
            body.append(pending, at + 4, length);
            at += 4 + length;
            if ((mark & kLastFragment) != 0) {
                whole = true;
                break;
            }
        }
        if (!whole) {
            return;
        }
        pending.erase(0, at);
        XdrDecoder in(body);
        CallHeader call;
        std::string handle;
        if (decodeCallHeader(in, call) && call.program.number == kDeviceInterrupt.number &&
            call.program.version == kDeviceInterrupt.version && call.procedure == kDeviceIntrSrq &&
            in.opaque(handle, kMaxSrqHandle) && handle == m_handle) {
            const std::lock_guard lock(m_mutex);
            if (m_sink != nullptr) {
                m_sink->serviceRequested();
            }
        }
    }
}

void InterruptServer::serve()
{
    struct Caller {
        int fd;
        std::string pending;
    };
    std::vector<Caller> callers;
    std::vector<pollfd> polled;
    for (;;) {
        polled.clear();
        polled.push_back({m_stop.descriptor(), POLLIN, 0});
        polled.push_back({m_listener, POLLIN, 0});
        for (const Caller& caller : callers) {
            polled.push_back({caller.fd, POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            continue; // EINTR
        }
        if (polled[0].revents != 0) {
            break;
        }
        // A caller accepted now has no entry in `polled` yet; the loop below runs over `polled`,
        // so it waits for the next round.
        if ((polled[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // A caller beyond the limit is still accepted, then closed: left in the queue, it
            // would keep the listener readable and poll would return at once.
            if (fd >= 0 && callers.size() < kMaxCallers) {
                callers.push_back({fd, {}});
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        // Backwards, so an erase shifts only callers already handled. With three callers, i runs
        // 4, 3, 2 for callers 2, 1, 0.
        for (std::size_t i = polled.size(); i-- > 2;) {
            if (polled[i].revents == 0) {
                continue;
            }
            Caller& caller = callers[i - 2];
            char bytes[512];
            const ssize_t got = ::recv(caller.fd, bytes, sizeof bytes, 0);
            if (got > 0) {
                caller.pending.append(bytes, static_cast<std::size_t>(got));
                takeRecords(caller.pending);
            }
            // Closed, failed, or a record too long to be an interrupt: a truncated record left
            // at the end is dropped with its connection.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
                caller.pending.size() > kMaxRecord) {
                ::close(caller.fd);
                callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i - 2));
            }
        }
    }
    for (const Caller& caller : callers) {
        ::close(caller.fd);
    }
}

} // namespace vxi11
