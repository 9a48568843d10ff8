/*
 * Submits one asynchronous transfer and runs libusb's event handling until its completion flag is
 * set, so the caller sees a blocking call that another thread can cut short.
 */
#include "interrupt_transfer.h"

#include "transfer_outcome.h"

#include "call_interrupt.h"

#include <libusb.h>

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
    libusb_fill_interrupt_transfer(transfer, handle, endpoint, data, length, markTransferDone,
                                   &completed, timeoutMs);
    const int submitError = libusb_submit_transfer(transfer);
    // A transfer that was never submitted gets no completion callback, so it is freed here without
    // waiting.
    if (submitError != LIBUSB_SUCCESS) {
        libusb_free_transfer(transfer);
        return submitError;
    }
    {
        // This scope closes before the transfer is freed, because the callback uses its pointer.
        const CallInterrupt::Watch watch(interrupt,
                                         [transfer] { libusb_cancel_transfer(transfer); });
        while (completed == 0) {
            const int error = libusb_handle_events_completed(context, &completed);
            if (error < 0 && error != LIBUSB_ERROR_INTERRUPTED) {
                // Cancelling only asks: the loop goes on until completion is reported, since
                // libusb may still use the transfer and the caller's buffer.
                libusb_cancel_transfer(transfer);
            }
        }
    }
    *transferred = transfer->actual_length;
    const int error = errorOfTransfer(transfer->status);
    libusb_free_transfer(transfer);
    return error;
}

} // namespace usbtmc
