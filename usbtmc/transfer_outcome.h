// What the asynchronous libusb transfers share: the callback that marks one done, and how it
// ended as the libusb error the synchronous calls would have returned.
#pragma once

#include <libusb.h>

namespace usbtmc {

// The transfer's user_data is an int, set to 1: what libusb_handle_events_completed watches.
void LIBUSB_CALL markTransferDone(libusb_transfer* transfer);

// A cancelled transfer is LIBUSB_ERROR_INTERRUPTED; the caller says when that meant a time-out.
int errorOfTransfer(libusb_transfer_status status);

} // namespace usbtmc
