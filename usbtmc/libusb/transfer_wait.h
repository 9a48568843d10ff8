// The one way every libusb transfer here is waited for: the callback that marks one done, the
// wait until libusb gives it back, and how it ended as the libusb error the synchronous calls
// would have returned.
#pragma once

#include "deadline.h"

#include <libusb.h>

namespace usbtmc {

// The transfer's user_data is an int, set to 1: what libusb_handle_events_completed watches.
void LIBUSB_CALL markTransferDone(libusb_transfer* transfer);

// Handles libusb's events until the transfer is back (`completed` set), whoever holds the event
// lock. Event handling that fails would fail again: the transfer is then cancelled, and still
// waited for, since libusb owns it until then.
void awaitTransfer(libusb_context* context, libusb_transfer* transfer, int& completed);

// One round of libusb's events for at most what is left of `deadline` (a failure cancels the
// transfer, as above); false, handling none, once the deadline has passed.
bool handleEventsWithin(libusb_context* context, libusb_transfer* transfer, int& completed,
                        const Deadline& deadline);

// A cancelled transfer is LIBUSB_ERROR_INTERRUPTED; the caller says when that meant a time-out.
int errorOfTransfer(libusb_transfer_status status);

} // namespace usbtmc
