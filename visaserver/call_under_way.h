// The bus calls a session has under way, its own or its jobs', so that viTerminate on another
// thread can cut them: the one holding the instrument's turn through the connection
// (cancelCall, lowered by resumeCalls as that call returns), those still waiting for the turn
// by ending them as they get it. A terminate before a call began or after it ended cuts
// nothing of it.
#pragma once

#include "transport.h"

#include <cstdint>
#include <mutex>

class CallUnderWay {
  public:
    // Around one call (IoTurn): enter() as it asks for the turn, begin() once it has it (false:
    // terminated meanwhile, it does no I/O), end() as it gives the turn back. Only one call of
    // a session has the turn at a time.
    std::uint64_t enter();
    bool begin(std::uint64_t ticket);
    void end(InstrumentConnection& connection);
    // viTerminate of every call: the one with the turn is cut, those waiting end at it.
    void cutAll(InstrumentConnection& connection);
    // viTerminate of the job that has the turn: that call alone.
    void cutTheOneWithTheTurn(InstrumentConnection& connection);
    // The call with the turn was cut: its failure is VI_ERROR_ABORT.
    bool wasCut();

  private:
    void cutLocked(InstrumentConnection& connection);

    std::mutex m_mutex;
    std::uint64_t m_nextTicket = 0;
    std::uint64_t m_endedBefore = 0; // calls that entered before the last cutAll
    bool m_hasTurn = false;
    bool m_cut = false; // cancelCall() was made for the call with the turn; resumeCalls() owed
};
