/*
 * Reports how an asynchronous transfer ended, by a completion flag and a translated status.
 */
#include "transfer_outcome.h"

namespace usbtmc {

// The int must outlive the transfer, a cancelled one included, as libusb calls back for that too.
void LIBUSB_CALL markTransferDone(libusb_transfer* transfer)
{
    *static_cast<int*>(transfer->user_data) = 1;
}

int errorOfTransfer(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    // LIBUSB_TRANSFER_ERROR ends up here.
    default:
        return LIBUSB_ERROR_IO;
    }
}

} // namespace usbtmc
