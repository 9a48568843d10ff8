/*
 * Accepts HiSLIP connections and joins them in pairs into sessions. Each connection runs on its
 * own detached thread, and its first message decides its part: Initialize creates and opens a
 * session and then runs its synchronous channel, while AsyncInitialize finds that session by its
 * number and runs the asynchronous one. The connection threads own the sessions; the server's
 * table refers to them weakly. One mutex guards the tables, the stop flag and the thread count,
 * and stopping shuts every tracked connection, then waits for the count to reach zero.
 */
#include "hislip_server.h"

#include "hislip_session.h"
#include "listener.h"
#include "serve_log.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace serve::hislip {

namespace {

// The longest sub-address a client may name; longer is no device of ours.
constexpr std::uint64_t kLongestSubAddress = 256;
constexpr std::uint16_t kServerVersion = tcpip::hislip::kVersion2_0;
// Two ASCII codes, high byte first: 0x42 and 0x54 make 0x4254, which goes out in
// AsyncInitializeResponse.
constexpr std::uint16_t kVendorId = ('B' << 8) | 'T';

// The host of a peer as peerText writes it ("[fe80::1]:4880", "10.0.0.2:51000").
std::string hostOf(const std::string& peer)
{
    // The last colon is the one before the port, so an IPv6 address keeps its own:
    // "[fe80::1]:4880" gives "[fe80::1]". The port has to go because a client's two connections
    // come from different ports.
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

class Server final : public HislipServer {
  public:
    Server(const ServeContext& context, const HislipOptions& options)
        : m_context(context), m_options(options)
    {
    }
    // Harmless after an explicit stop(): the listener is already gone and the thread count is
    // zero.
    ~Server() override { stop(); }

    bool listen(std::string& error)
    {
        m_listener = Listener::start(
            m_context.settings, m_context.settings.hislipPort,
            [this](AcceptedClient client) { accepted(std::move(client)); }, error);
        if (m_listener == nullptr) {
            return false;
        }
        m_port = m_listener->port();
        return true;
    }

    std::uint16_t port() const override { return m_port; }

    void stop() override
    {
        m_listener.reset(); // no more clients come
        std::unique_lock<std::mutex> held(m_mutex);
        // Set under the mutex that accepted() and track() take to test it, so a connection is
        // either in m_wires for the loop below or turned away.
        m_stopping = true;
        for (Wire* wire : m_wires) {
            wire->shut();
        }
        // Lock order is the server's mutex, then a session's. A session must therefore not hold
        // its own mutex when it calls back into lockHolders().
        for (const auto& [id, session] : m_sessions) {
            if (const auto alive = session.lock()) {
                alive->end();
            }
        }
        // The threads are detached, so this count stands in for joining them. Waiting releases the
        // mutex, which they need for untrack(), forget() and the count itself.
        m_changed.wait(held, [&] { return m_threads == 0; });
    }

  private:
    void accepted(AcceptedClient client)
    {
        std::lock_guard<std::mutex> held(m_mutex);
        if (m_stopping) {
            ::close(client.descriptor);
            return;
        }
        // Counted before the thread starts, so stop() cannot see zero while one is about to run.
        ++m_threads;
        // Each connection on a thread of its own: nothing one client does waits for another.
        std::thread([this, client = std::move(client)] {
            serveConnection(client);
            const std::lock_guard<std::mutex> done(m_mutex);
            --m_threads;
            // Notified with the mutex still held: stop() cannot return, and the server cannot be
            // destroyed, before this thread has finished with m_changed.
            m_changed.notify_all();
        }).detach();
    }

    void serveConnection(const AcceptedClient& client)
    {
        auto wire = std::make_shared<Wire>(client.descriptor, m_context.settings.clientTimeout);
        if (!track(wire.get())) {
            return;
        }
        Header header;
        const Received received =
            wire->readHeader(header, Clock::now() + m_context.settings.clientTimeout);
        if (received == Received::Malformed) {
            wire->send(MessageType::FatalError, kFatalPoorlyFormedHeader, 0, "not a HiSLIP header");
            logLine("hislip: " + client.peer + " dropped: not HiSLIP");
        } else if (received == Received::Message) {
            if (header.type == MessageType::Initialize) {
                initialize(wire, header, client.peer);
            } else if (header.type == MessageType::AsyncInitialize) {
                initializeAsync(wire, header, client.peer);
            } else {
                wire->send(MessageType::FatalError, kFatalInvalidInitialization, 0,
                           "the first message must be Initialize or AsyncInitialize");
            }
        } else if (received != Received::Closed) {
            logLine("hislip: " + client.peer + " dropped: no initialization in time");
        }
        // m_wires holds bare pointers, so the entry must go before this function's shared_ptr
        // does, or stop() could shut a destroyed wire.
        untrack(wire.get());
    }

    void initialize(const std::shared_ptr<Wire>& wire, const Header& header,
                    const std::string& peer)
    {
        std::string subAddress;
        // The length is tested before anything is read: 256 bytes are taken, 257 are refused
        // unread.
        if (header.payloadLength > kLongestSubAddress ||
            !wire->readPayload(subAddress, header.payloadLength)) {
            wire->send(MessageType::FatalError, kFatalInvalidInitialization, 0,
                       "no such sub-address");
            return;
        }
        const ServedInstrument* instrument =
            m_context.catalog.find(DeviceNameKind::Hislip, subAddress);
        if (instrument == nullptr) {
            wire->send(MessageType::FatalError, kFatalInvalidInitialization, 0,
                       "no such sub-address");
            logLine("hislip: " + peer + " refused: no device \"" + subAddress + "\"");
            return;
        }
        // The client's version is in the upper half of the parameter; the lower of the two sides'
        // versions is used, so a 1.0 client gets 1.0.
        const auto clientVersion = static_cast<std::uint16_t>(header.parameter >> 16);
        const std::uint16_t version = std::min(clientVersion, kServerVersion);
        const auto session = newSession(*instrument, hostOf(peer));
        if (session == nullptr) {
            wire->send(MessageType::FatalError, kFatalUnidentified, 0, "too many sessions");
            return;
        }
        if (const ViStatus status = session->open(); status < VI_SUCCESS) {
            char text[80];
            std::snprintf(text, sizeof text, "the instrument could not be opened (0x%08X)",
                          static_cast<unsigned>(status));
            wire->send(MessageType::FatalError, kFatalUnidentified, 0, text);
            logLine("hislip: " + peer + ": " + subAddress + ": " + text);
            // A failed open() leaves no VISA handle behind, so only the number has to be given
            // back; runSync() is not needed.
            forget(session->id());
            return;
        }
        logLine("hislip: " + peer + " opened " + subAddress + " (" + instrument->resourceName +
                "), session " + std::to_string(session->id()));
        // The parameter packs the version above the session number: version 0x0100 and session 5
        // give 0x01000005. The client names that number in its AsyncInitialize.
        if (wire->send(MessageType::InitializeResponse, m_options.prefersOverlapped ? 1 : 0,
                       (std::uint32_t{version} << 16) | session->id())) {
            session->runSync(*wire);
        } else {
            session->end();
            session->runSync(*wire); // closes what open() opened
        }
        // runSync() returns only after the asynchronous thread has left the session, so the number
        // can be given out again.
        forget(session->id());
        logLine("hislip: " + peer + " closed session " + std::to_string(session->id()));
    }

    void initializeAsync(const std::shared_ptr<Wire>& wire, const Header& header,
                         const std::string& peer)
    {
        if (header.payloadLength != 0) {
            wire->send(MessageType::FatalError, kFatalPoorlyFormedHeader, 0,
                       "AsyncInitialize has no payload");
            return;
        }
        // This reference keeps the session alive until runAsync() has returned, even if the
        // synchronous thread drops its own first.
        std::shared_ptr<Session> session;
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            const auto found = m_sessions.find(static_cast<std::uint16_t>(header.parameter));
            if (found != m_sessions.end()) {
                session = found->second.lock();
            }
        }
        // Another host cannot take over a session by guessing its number.
        if (session == nullptr || session->peerHost() != hostOf(peer) ||
            !session->attachAsync(wire)) {
            wire->send(MessageType::FatalError, kFatalInvalidInitialization, 0,
                       "no session waits for this asynchronous channel");
            return;
        }
        if (wire->send(MessageType::AsyncInitializeResponse, 0, kVendorId)) {
            session->runAsync(*wire);
        } else {
            // attachAsync() marked the asynchronous side as running, and runSync() waits for that
            // mark to clear. Only runAsync() clears it, so it must run even when the response
            // could not be sent.
            session->end();
            session->runAsync(*wire);
        }
    }

    std::shared_ptr<Session> newSession(const ServedInstrument& instrument, std::string host)
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        // m_nextId wraps from 65535 to 0, so 0x10000 tries test each number once; null means all
        // are taken.
        for (unsigned tries = 0; tries < 0x10000; ++tries) {
            const std::uint16_t id = m_nextId++;
            if (m_sessions.count(id) != 0) {
                continue;
            }
            auto session = std::make_shared<Session>(
                m_context, m_options, id, instrument, std::move(host),
                [this](const std::string& resource) { return lockHolders(resource); });
            // Stored as a weak_ptr: the caller's pointer owns the session, and the caller must
            // forget() the number when done.
            m_sessions.emplace(id, session);
            return session;
        }
        return nullptr;
    }

    unsigned lockHolders(const std::string& resource)
    {
        // Strong references are copied out first, because holdsLock() takes each session's mutex
        // and the server's should not be held meanwhile.
        std::vector<std::shared_ptr<Session>> sessions;
        {
            const std::lock_guard<std::mutex> held(m_mutex);
            for (const auto& [id, session] : m_sessions) {
                if (auto alive = session.lock()) {
                    sessions.push_back(std::move(alive));
                }
            }
        }
        // Counts sessions, not locks: one that locked the resource twice counts once.
        return static_cast<unsigned>(
            std::count_if(sessions.begin(), sessions.end(), [&](const auto& s) {
                return s->instrument().resourceName == resource && s->holdsLock();
            }));
    }

    void forget(std::uint16_t id)
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_sessions.erase(id);
    }

    bool track(Wire* wire)
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        if (m_stopping) {
            return false;
        }
        m_wires.insert(wire);
        return true;
    }

    void untrack(Wire* wire)
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_wires.erase(wire);
    }

    // Held by reference, so the context must outlive the server.
    const ServeContext& m_context;
    const HislipOptions m_options;
    std::unique_ptr<Listener> m_listener;
    std::uint16_t m_port = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    unsigned m_threads = 0;
    std::set<Wire*> m_wires;
    std::map<std::uint16_t, std::weak_ptr<Session>> m_sessions;
    std::uint16_t m_nextId = 1;
};

} // namespace

std::unique_ptr<HislipServer> startServer(const ServeContext& context, const HislipOptions& options,
                                          std::string& error)
{
    auto server = std::make_unique<Server>(context, options);
    // On failure the server is destroyed here; its stop() finds no listener and no threads, and
    // returns at once.
    if (!server->listen(error)) {
        return nullptr;
    }
    return server;
}

} // namespace serve::hislip

namespace serve {

std::unique_ptr<ProtocolServer> startHislipServer(const ServeContext& context, std::string& error)
{
    // Default options leave prefersOverlapped false, so InitializeResponse carries control code 0.
    return hislip::startServer(context, hislip::HislipOptions{}, error);
}

} // namespace serve
