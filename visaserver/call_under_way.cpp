/*
 * Gives each call a ticket, so that a terminate can tell the calls that entered before it from
 * later ones, all under one mutex.
 */
#include "call_under_way.h"

std::uint64_t CallUnderWay::enter()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return m_nextTicket++;
}

bool CallUnderWay::begin(std::uint64_t ticket)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_hasTurn = true;
    m_cut = false;
    // After tickets 0 to 2, cutAll sets m_endedBefore to 3: those three get false here, ticket 3
    // passes. The turn counts as taken either way, until end().
    return ticket >= m_endedBefore;
}

void CallUnderWay::end(InstrumentConnection& connection)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_hasTurn = false;
    if (m_cut) {
        m_cut = false;
        connection.resumeCalls();
    }
}

void CallUnderWay::cutAll(InstrumentConnection& connection)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_endedBefore = m_nextTicket;
    cutLocked(connection);
}

void CallUnderWay::cutTheOneWithTheTurn(InstrumentConnection& connection)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    cutLocked(connection);
}

void CallUnderWay::cutLocked(InstrumentConnection& connection)
{
    // One cancel per call, matched by one resumeCalls() in end().
    if (m_hasTurn && !m_cut) {
        m_cut = connection.cancelCall();
    }
}

bool CallUnderWay::wasCut()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return m_cut;
}
