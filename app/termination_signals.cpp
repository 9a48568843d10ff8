#include "termination_signals.h"

#ifdef _WIN32

// The console's Ctrl+C ends a Windows GUI process without a signal to catch here.
TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}
TerminationSignals::~TerminationSignals() = default;
void TerminationSignals::reinstall() {}
void TerminationSignals::drain() {}

#else

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SIGHUP: the terminal it was started from closed.
constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP};

// [0] is written by the handler, [1] read by the event loop.
int g_sockets[2] = {-1, -1};

// Set by the first request; the window's close is then under way, or waits for a library call.
// Taken in one step: with several threads, two handlers can run at once, one on each, and
// both must not count as the first.
std::atomic<bool> g_requested = false;
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

// A signal handler may only do async-signal-safe things. The first request writes one byte,
// without blocking: nothing more is needed, however many follow. A second request means the
// first could not be honoured (a library call that does not return), so it ends the process
// the way the signal does by default.
void notifyEventLoop(int signalNumber)
{
    if (g_requested.exchange(true)) {
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber); // delivered as soon as this handler returns
        return;
    }
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_sockets[0], &byte, 1);
    errno = savedErrno;
}

void setHandler(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kSignals) {
        sigaddset(&action.sa_mask, signalNumber); // one handler at a time
    }
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_sockets) != 0) {
        return; // the signals keep their default effect
    }
    m_notifier = new QSocketNotifier(g_sockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    setHandler(notifyEventLoop);
}

TerminationSignals::~TerminationSignals()
{
    if (m_notifier == nullptr) {
        return;
    }
    setHandler(SIG_DFL);
    ::close(g_sockets[0]);
    ::close(g_sockets[1]);
    g_sockets[0] = g_sockets[1] = -1;
}

void TerminationSignals::reinstall()
{
    if (m_notifier != nullptr) {
        setHandler(notifyEventLoop);
    }
}

void TerminationSignals::drain()
{
    char byte = 0;
    if (::read(g_sockets[1], &byte, 1) == 1) {
        emit received();
    }
}

#endif

void ignoreBrokenPipes()
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}
