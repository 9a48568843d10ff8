// The I/O of viRead and viWrite on a session, shared by the calls and the asynchronous jobs that
// make them, and the turn each takes at its instrument.
#pragma once

#include "handle_table.h"
#include "transport.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

// One call's turn at its instrument's I/O. A session closed before its turn came does no I/O;
// one closed while its call was under way ends that call with VI_ERROR_ABORT, as does a
// viTerminate of every call of the session, before its turn came or while it was under way.
class IoTurn {
  public:
    explicit IoTurn(InstrumentSession& session)
        : m_session(session), m_ticket(session.call.enter()), m_held(session.resource->io),
          m_terminated(!session.call.begin(m_ticket))
    {
    }
    ~IoTurn() { m_session.call.end(*m_session.connection); }
    IoTurn(const IoTurn&) = delete;
    IoTurn& operator=(const IoTurn&) = delete;

    ViStatus status() const
    {
        if (m_session.closed) {
            return VI_ERROR_INV_OBJECT;
        }
        return m_terminated ? VI_ERROR_ABORT : VI_SUCCESS;
    }
    ViStatus outcome(ViStatus status) const
    {
        return viFailed(status) && (m_session.closed || m_session.call.wasCut()) ? VI_ERROR_ABORT
                                                                                 : status;
    }

  private:
    InstrumentSession& m_session;
    const std::uint64_t m_ticket;
    std::lock_guard<std::mutex> m_held;
    const bool m_terminated;
};

// One message out, END as the session sends it; the count is what went out, also on a
// failure. The caller holds the turn.
InstrumentConnection::WriteCount
writeOnTurn(InstrumentSession& session, const SessionSettings& settings, std::string_view bytes);

// A raw read into the caller's memory, ended as viRead ends it (END, the termination character,
// the count); the count is what was put there, also on a failure. The caller holds the turn.
InstrumentConnection::ReadCount readOnTurn(InstrumentSession& session,
                                           const SessionSettings& settings, std::span<char> into);
