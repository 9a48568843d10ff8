#include "call_under_way.h"

void CallUnderWay::begin()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_underWay = true;
    m_cut = false;
}

void CallUnderWay::end(InstrumentConnection& connection)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_underWay = false;
    if (m_cut) {
        m_cut = false;
        connection.resumeCalls();
    }
}

void CallUnderWay::cut(InstrumentConnection& connection)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    if (m_underWay && !m_cut) {
        m_cut = connection.cancelCall();
    }
}

bool CallUnderWay::wasCut()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    return m_cut;
}
