// One client's HiSLIP session: its synchronous and asynchronous connections and its own VISA
// session on the instrument it named. The synchronous connection's thread writes messages to
// the instrument and sends its answers; the asynchronous one's answers status queries, locks,
// remote/local control and the device clear; service requests go out from the library's
// handler thread. The session ends with either connection, closing its VISA session (so its
// locks go) once neither thread can call on it any more.
#pragma once

#include "hislip_server.h"
#include "hislip_wire.h"
#include "instrument_catalog.h"
#include "query_scanner.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace serve::hislip {

// FatalError codes.
inline constexpr std::uint8_t kFatalUnidentified = 0;
inline constexpr std::uint8_t kFatalPoorlyFormedHeader = 1;
inline constexpr std::uint8_t kFatalWithoutBothChannels = 2;
inline constexpr std::uint8_t kFatalInvalidInitialization = 3;
// Error codes.
inline constexpr std::uint8_t kErrorUnidentified = 0;
inline constexpr std::uint8_t kErrorUnrecognizedType = 1;
inline constexpr std::uint8_t kErrorUnrecognizedControl = 2;
inline constexpr std::uint8_t kErrorUnrecognizedVendorType = 3;
inline constexpr std::uint8_t kErrorMessageTooLarge = 4;

class Session {
  public:
    // How many of the server's sessions on a resource hold a lock on it.
    using LockCensus = std::function<unsigned(const std::string& resourceName)>;

    Session(const ServeContext& context, const HislipOptions& options, std::uint16_t id,
            const ServedInstrument& instrument, std::string peerHost, LockCensus census);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::uint16_t id() const { return m_id; }
    const std::string& peerHost() const { return m_peerHost; }
    const ServedInstrument& instrument() const { return m_instrument; }

    // The client's own VISA session; a failed status when the instrument cannot be had.
    ViStatus open();
    // The asynchronous connection, once; false when the session has one or has ended.
    bool attachAsync(std::shared_ptr<Wire> async);

    // Each on its connection's thread, until the session ends. runSync closes the session
    // last, after the asynchronous thread has left.
    void runSync(Wire& sync);
    void runAsync(Wire& async);

    // Ends the session from outside (the server stopping): both connections are shut.
    void end();
    // Holds a lock on the instrument (for the lock information the asynchronous channel gives).
    bool holdsLock() const;

    static ViStatus VI_CALL onServiceRequest(ViSession vi, ViEventType type, ViEvent event,
                                             ViAddr session);

  private:
    bool handleSync(Wire& sync, const Header& header, std::string& payload);
    bool writeToInstrument(std::string_view bytes, bool end);
    void handled(std::uint32_t messageId, bool answerDue);
    void answer(Wire& sync, std::uint32_t messageId);
    struct Piece {
        ViStatus status;
        ViUInt32 count;
        bool cut; // by a device clear
    };
    Piece readPiece(const Wire& sync);
    void setCaughtUp(bool caughtUp); // under m_mutex
    void drainAnswer();
    bool handleAsync(Wire& async, const Header& header, const std::string& payload);
    void lock(Wire& async, const Header& header, const std::string& payload);
    void unlock(Wire& async);
    void deviceClear(Wire& async);
    void endReadUnderWay();
    ViStatus enableEvents(ViSession vi);
    ViSession visaSession() const;
    template <typename Call> ViStatus whenUnlocked(Call call);
    std::shared_ptr<Wire> asyncWire() const;

    const ServeContext& m_context;
    const HislipOptions m_options;
    const std::uint16_t m_id;
    const ServedInstrument m_instrument;
    const std::string m_peerHost;
    const LockCensus m_census;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    ViSession m_vi = VI_NULL;
    Wire* m_sync = nullptr;
    std::shared_ptr<Wire> m_async; // shared with the service request handler's sends
    bool m_asyncRunning = false;
    bool m_asyncAttached = false; // ever
    bool m_ended = false;
    bool m_reading = false;   // the synchronous thread is in a read of an answer
    std::uint64_t m_cuts = 0; // reads ended by closing the session as it ends
    bool m_clearing = false;  // from AsyncDeviceClear to DeviceClearComplete
    bool m_overlapped = false;
    // The synchronous thread waits for the client or the instrument with no message of the
    // client's left in its buffer.
    bool m_caughtUp = false;
    bool m_undelivered = false; // an answer went out whole and the client has not said it read it
    std::uint64_t m_clientMaximum = 0; // 0: not told (then the server's own maximum)
    unsigned m_exclusiveLocks = 0;
    unsigned m_sharedLocks = 0;
    // The MessageID of the last message that reached the instrument (none: the one before the
    // first).
    static constexpr std::uint32_t kNoMessageId = tcpip::hislip::kFirstMessageId - 2;
    std::uint32_t m_lastHandledId = kNoMessageId;
    int m_sendEnd = -1; // VI_ATTR_SEND_END_EN as last set on m_vi (-1: unknown)

    // The synchronous thread's own.
    QueryScanner m_scanner;
    bool m_interruptPending = false;
    std::vector<char> m_answerBuffer;
};

} // namespace serve::hislip
