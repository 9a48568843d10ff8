// The bus call a session has under way, its own or a job's, so that viTerminate on another thread
// can cut it through the connection (cancelCall), and the cut is lowered (resumeCalls) as that
// call returns: a terminate just before a call began or just after it ended cuts nothing.
#pragma once

#include "transport.h"

#include <mutex>

class CallUnderWay {
  public:
    // Around one call's turn at the bus (IoTurn): only one call of a session has it at a time.
    void begin();
    void end(InstrumentConnection& connection);
    // Cuts the call under way, if any, once; a transport that cannot cut it lets it run on.
    void cut(InstrumentConnection& connection);
    // The call under way was cut: its failure is VI_ERROR_ABORT.
    bool wasCut();

  private:
    std::mutex m_mutex;
    bool m_underWay = false;
    bool m_cut = false; // cancelCall() was made for it and resumeCalls() is owed
};
