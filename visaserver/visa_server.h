// The server side of the VISA operations, the same for every library: handles, argument checks,
// formatted I/O, resource names and the call log. A Transport does the rest.
#pragma once

#include "handle_table.h"
#include "transport.h"
#include "visa_types.h"

#include <cstdarg>
#include <memory>
#include <mutex>

class VisaServer {
  public:
    // logVariable names the environment variable that holds the call log's path (or none).
    VisaServer(std::unique_ptr<Transport> transport, const char* logVariable);

    // Held around every call (VisaEntryPoints takes it).
    std::mutex& mutex() { return m_mutex; }

    ViStatus openDefaultRM(ViPSession out);
    ViStatus findRsrc(ViSession manager, ViConstString expression, ViPFindList list,
                      ViPUInt32 count, ViChar* descriptor);
    ViStatus findNext(ViFindList list, ViChar* descriptor);
    ViStatus open(ViSession manager, ViConstRsrc name, ViPSession out);
    ViStatus close(ViObject object);
    ViStatus vPrintf(ViSession session, ViConstString format, va_list* args);
    ViStatus vScanf(ViSession session, ViConstString format, va_list* args);

  private:
    // The session's connection and manager, or the status a handle that is none gets.
    struct Target {
        ViStatus status = VI_SUCCESS;
        ResourceManager* manager = nullptr;
        InstrumentConnection* connection = nullptr;
        InjectedStatus injected;
    };
    Target instrumentSession(ViSession session, Operation operation);

    std::mutex m_mutex;
    std::unique_ptr<Transport> m_transport;
    const char* m_logVariable;
    HandleTable m_handles;
};
