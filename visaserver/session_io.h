// The I/O of viRead and viWrite on a session, shared by the calls and the asynchronous jobs that
// make them, and the turn each takes at its instrument.
#pragma once

#include "handle_table.h"
#include "transport.h"

#include <mutex>
#include <span>
#include <string_view>

// One call's turn at its instrument's I/O. A session closed before its turn came does no I/O;
// one closed while its call was under way, or terminated (viTerminate with VI_NULL) then, ends
// that call with VI_ERROR_ABORT.
class IoTurn {
  public:
    explicit IoTurn(InstrumentSession& session) : m_session(session), m_held(session.resource->io)
    {
        m_session.call.begin();
    }
    ~IoTurn() { m_session.call.end(*m_session.connection); }
    IoTurn(const IoTurn&) = delete;
    IoTurn& operator=(const IoTurn&) = delete;

    ViStatus status() const { return m_session.closed ? VI_ERROR_INV_OBJECT : VI_SUCCESS; }
    ViStatus outcome(ViStatus status) const
    {
        return viFailed(status) && (m_session.closed || m_session.call.wasCut()) ? VI_ERROR_ABORT
                                                                                 : status;
    }

  private:
    InstrumentSession& m_session;
    std::lock_guard<std::mutex> m_held;
};

// One message out, END as the session sends it; the count is what went out, also on a
// failure. The caller holds the turn.
InstrumentConnection::WriteCount
writeOnTurn(InstrumentSession& session, const SessionSettings& settings, std::string_view bytes);

// A raw read into the caller's memory, ended as viRead ends it (END, the termination character,
// the count); the count is what was put there, also on a failure. The caller holds the turn.
InstrumentConnection::ReadCount readOnTurn(InstrumentSession& session,
                                           const SessionSettings& settings, std::span<char> into);
