// What a LAN call returns when its wait for a socket or a lookup did not end ready.
#pragma once

#include "readiness.h"
#include "visa_types.h"

namespace tcpip {

inline ViStatus waitStatus(descriptor_io::Readiness readiness)
{
    switch (readiness) {
    case descriptor_io::Readiness::Ready:
        return VI_SUCCESS;
    case descriptor_io::Readiness::TimedOut:
        return VI_ERROR_TMO;
    case descriptor_io::Readiness::Cut:
        return VI_ERROR_ABORT;
    case descriptor_io::Readiness::Failed:
        break;
    }
    return VI_ERROR_SYSTEM_ERROR;
}

} // namespace tcpip
