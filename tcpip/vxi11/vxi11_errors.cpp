/*
 * Turns the error numbers a VXI-11 server returns into VISA statuses. The general mapping serves
 * any call, and the create_link mapping overrides a few codes before falling back on it.
 */
#include "vxi11_errors.h"

namespace vxi11 {

ViStatus statusOfDeviceError(std::int32_t error)
{
    switch (error) {
    case NoError:
        return VI_SUCCESS;
    case InvalidLink:
        return VI_ERROR_CONN_LOST; // the server no longer knows this session's link
    case OperationNotSupported:
        return VI_ERROR_NSUP_OPER;
    case DeviceLocked:
        return VI_ERROR_RSRC_LOCKED;
    case NoLockHeld:
        return VI_ERROR_SESN_NLOCKED;
    case IoTimeout:
        return VI_ERROR_TMO;
    case Abort:
        return VI_ERROR_ABORT;
    case OutOfResources:
        return VI_ERROR_RSRC_BUSY;
    case DeviceNotAccessible:
    case InvalidAddress:
        return VI_ERROR_RSRC_NFOUND;
    case ParameterError:
        return VI_ERROR_INV_PARAMETER;
    case ChannelNotEstablished:
    case ChannelAlreadyEstablished:
    case SyntaxError:
    case IoError:
    // Codes the enum does not name, such as 2, also end as a plain I/O error.
    default:
        return VI_ERROR_IO;
    }
}

// Before a link exists, a syntax or parameter error concerns the device name asked for: error 5
// gives VI_ERROR_RSRC_NFOUND here but VI_ERROR_INV_PARAMETER above.
ViStatus statusOfCreateLinkError(std::int32_t error)
{
    switch (error) {
    case SyntaxError:
    case ParameterError:
    case DeviceNotAccessible:
    case InvalidAddress:
        return VI_ERROR_RSRC_NFOUND;
    default:
        return statusOfDeviceError(error);
    }
}

} // namespace vxi11
