/*
 * Connects to a client's interrupt port and sends it service requests from a thread of its own.
 * connect() makes the socket and hands it to the constructor, which starts run(); send() puts a
 * handle on m_queue under m_mutex and wakes run(), which builds the call record and writes it with
 * the mutex released. m_stopping, set by the destructor or by a failed write, ends the thread and
 * makes send() drop what it is given.
 */
#include "interrupt_channel.h"

#include "record_socket.h"
#include "rpc_call.h"
#include "vxi11_messages.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace serve::vxi11srv {

namespace {

// Requests not yet sent beyond this are dropped: a client that takes none gets no more.
constexpr std::size_t kMaxQueued = 64;

// Connects in non-blocking mode, so that poll() bounds the wait rather than the system's own
// connect time-out. On failure the descriptor is left for the caller to close.
bool connectWithin(int fd, const sockaddr_storage& peer, std::chrono::milliseconds timeout,
                   std::string& error)
{
    const socklen_t length =
        peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            return false;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
            error = "no answer in time";
            return false;
        }
        // poll() also wakes for a connect that failed, so SO_ERROR is read to tell a refusal from
        // a connection.
        int failure = 0;
        socklen_t size = sizeof failure;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
        if (failure != 0) {
            error = std::strerror(failure);
            return false;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    // Each request is a small record; without this, one could be held back until the client had
    // acknowledged the one before.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

} // namespace

std::unique_ptr<InterruptChannel> InterruptChannel::connect(const sockaddr_storage& peer,
                                                            std::uint32_t program,
                                                            std::uint32_t version,
                                                            std::chrono::milliseconds timeout,
                                                            std::string& error)
{
    const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!connectWithin(fd, peer, timeout, error)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<InterruptChannel>(new InterruptChannel(fd, program, version, timeout));
}

InterruptChannel::InterruptChannel(int fd, std::uint32_t program, std::uint32_t version,
                                   std::chrono::milliseconds timeout)
    : m_socket(fd, timeout), m_program(program), m_version(version)
{
    // Started in the body, when the members that run() uses have been constructed.
    m_thread = std::thread([this] { run(); });
}

InterruptChannel::~InterruptChannel()
{
    {
        const std::lock_guard lock(m_mutex);
        // Set under the mutex, so that run() cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_socket.shutdown(); // a send under way to a client that takes nothing ends
    m_thread.join();
}

void InterruptChannel::send(std::string handle)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= kMaxQueued) {
            return;
        }
        m_queue.push_back(std::move(handle));
    }
    m_wake.notify_one();
}

void InterruptChannel::run()
{
    for (;;) {
        std::string handle;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                return;
            }
            handle = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // m_xid is touched by this thread alone, so it needs no lock.
        std::string record =
            beginCallRecord(m_xid++, m_program, m_version, ::vxi11::kDeviceIntrSrq);
        ::vxi11::XdrEncoder(record).opaque(handle);
        if (!m_socket.write(record)) {
            const std::lock_guard lock(m_mutex);
            m_stopping = true; // the client is gone or takes nothing: no more requests
            m_queue.clear();
            return;
        }
    }
}

} // namespace serve::vxi11srv
