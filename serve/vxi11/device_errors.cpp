/*
 * Maps a VISA status to the one VXI-11 error a client gets for it; several statuses may share an
 * error.
 */
#include "device_errors.h"

#include "visa_extended_api.h"
#include "vxi11_errors.h"

namespace serve::vxi11srv {

std::int32_t deviceErrorOf(ViStatus status)
{
    using namespace ::vxi11;
    if (status >= VI_SUCCESS) {
        return NoError;
    }
    switch (status) {
    case VI_ERROR_TMO:
        return IoTimeout;
    case VI_ERROR_RSRC_LOCKED:
        return DeviceLocked;
    case VI_ERROR_SESN_NLOCKED:
        return NoLockHeld;
    case VI_ERROR_NSUP_OPER:
        return OperationNotSupported;
    case VI_ERROR_ABORT:
        return Abort;
    case VI_ERROR_RSRC_NFOUND:
        return DeviceNotAccessible;
    case VI_ERROR_INV_PARAMETER:
    case VI_ERROR_INV_MODE:
        return ParameterError;
    case VI_ERROR_ALLOC:
    case VI_ERROR_RSRC_BUSY:
        return OutOfResources;
    // Statuses without a case of their own end here; createLink() counts on that when it turns
    // IoError into DeviceNotAccessible.
    default:
        return IoError;
    }
}

} // namespace serve::vxi11srv
