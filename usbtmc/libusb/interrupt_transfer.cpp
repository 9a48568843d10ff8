/*
 * Runs an interrupt transfer as an asynchronous one and drives libusb's event handling on the
 * calling thread until the completion flag is set. The deadline and the interrupt both end it by
 * cancelling, so there is one way out: wait for the transfer to be given back, then read its
 * status.
 */
#include "interrupt_transfer.h"

#include "transfer_wait.h"

#include "call_interrupt.h"
#include "deadline.h"

#include <libusb.h>

#include <chrono>

namespace usbtmc {

int cancellableInterruptTransfer(libusb_device_handle* handle, libusb_context* context,
                                 unsigned char endpoint, unsigned char* data, int length,
                                 int* transferred, unsigned int timeoutMs, CallInterrupt* interrupt)
{
    *transferred = 0;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) {
        return LIBUSB_ERROR_NO_MEM;
    }
    int completed = 0;
    // No time-out of libusb's own, which would arm and disarm its timer around every transfer:
    // the wait ends at the deadline and cancels there.
    libusb_fill_interrupt_transfer(transfer, handle, endpoint, data, length, markTransferDone,
                                   &completed, 0);
    const int submitError = libusb_submit_transfer(transfer);
    // A transfer that was never submitted gets no callback, so it is freed here without waiting.
    if (submitError != LIBUSB_SUCCESS) {
        libusb_free_transfer(transfer);
        return submitError;
    }
    bool expired = false;
    {
        // The inner block ends the watch before the transfer is freed, because the callback holds
        // its pointer.
        const CallInterrupt::Watch watch(interrupt,
                                         [transfer] { libusb_cancel_transfer(transfer); });
        if (timeoutMs != 0) {
            const Deadline deadline(std::chrono::milliseconds{timeoutMs});
            while (completed == 0 && handleEventsWithin(context, transfer, completed, deadline)) {
            }
            if (completed == 0) {
                expired = true;
                libusb_cancel_transfer(transfer);
            }
        }
        // Cancelling only asks: libusb owns the transfer, and writes to `completed`, until the
        // callback has run.
        awaitTransfer(context, transfer, completed);
    }
    *transferred = transfer->actual_length;
    // A transfer that completed just before the cancel took hold keeps its own status and is not
    // reported as timed out.
    const int error = expired && transfer->status == LIBUSB_TRANSFER_CANCELLED
                          ? LIBUSB_ERROR_TIMEOUT
                          : errorOfTransfer(transfer->status);
    libusb_free_transfer(transfer);
    return error;
}

} // namespace usbtmc
