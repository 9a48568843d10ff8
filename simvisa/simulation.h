// The seven operations as the simulated library carries them out, each logging its call.
#pragma once

#include "session_registry.h"
#include "visa_types.h"

#include <cstdarg>

class Simulation {
  public:
    ViStatus openDefaultRM(ViPSession out);
    ViStatus findRsrc(ViSession manager, ViConstString expression, ViPFindList list,
                      ViPUInt32 count, ViChar* descriptor);
    ViStatus findNext(ViFindList list, ViChar* descriptor);
    ViStatus open(ViSession manager, ViConstRsrc name, ViPSession out);
    ViStatus close(ViObject object);
    ViStatus vPrintf(ViSession session, ViConstString format, va_list* args);
    ViStatus vScanf(ViSession session, ViConstString format, va_list* args);

  private:
    // The session's instrument and its manager, or the status a bad handle gets.
    struct Target {
        ViStatus status = VI_SUCCESS;
        ResourceManager* manager = nullptr;
        SimInstrument* instrument = nullptr;
        InjectedStatus injected;
    };
    Target instrumentSession(ViSession session, Operation operation);

    SessionRegistry m_registry;
};
