/*
 * Submits one interrupt transfer and handles libusb's events on the calling thread until the
 * transfer's callback sets the completion flag. A passed deadline, a raised interrupt or an
 * event-handling error only asks for cancellation; the loop still runs until the flag is set,
 * because libusb uses the transfer and the flag until then. Only afterwards are the byte count and
 * status read and the transfer freed.
 */
#include "interrupt_transfer.h"

#include "transfer_outcome.h"

#include "call_interrupt.h"
#include "deadline.h"

#include <libusb.h>

#include <chrono>
#include <optional>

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
    if (submitError != LIBUSB_SUCCESS) {
        libusb_free_transfer(transfer);
        return submitError;
    }
    // Zero means no deadline, so only completion, the interrupt or an error ends the wait.
    const std::optional<Deadline> deadline =
        timeoutMs == 0 ? std::nullopt
                       : std::optional<Deadline>(std::chrono::milliseconds{timeoutMs});
    bool expired = false;
    {
        // Scoped so that the watch ends before the transfer its callback cancels is freed.
        const CallInterrupt::Watch watch(interrupt,
                                         [transfer] { libusb_cancel_transfer(transfer); });
        while (completed == 0) {
            int error = LIBUSB_SUCCESS;
            const auto left = deadline ? std::chrono::duration_cast<std::chrono::microseconds>(
                                             deadline->end() - Deadline::Clock::now())
                                       : std::chrono::microseconds{0};
            // Cancels once; later rounds wait untimed for the cancelled transfer to come back.
            if (deadline && !expired && left.count() <= 0) {
                expired = true;
                libusb_cancel_transfer(transfer);
            }
            if (deadline && !expired) {
                timeval timeout{};
                // With 2,500,000 microseconds left this gives 2 s and 500,000 us.
                timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(left.count() / 1'000'000);
                timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(left.count() % 1'000'000);
                error = libusb_handle_events_timeout_completed(context, &timeout, &completed);
            } else {
                error = libusb_handle_events_completed(context, &completed);
            }
            if (error < 0 && error != LIBUSB_ERROR_INTERRUPTED) {
                libusb_cancel_transfer(transfer);
            }
        }
    }
    *transferred = transfer->actual_length;
    // A transfer that completed despite the late cancel keeps its own result, and a cancel by the
    // interrupt is not reported as a time-out.
    const int error = expired && transfer->status == LIBUSB_TRANSFER_CANCELLED
                          ? LIBUSB_ERROR_TIMEOUT
                          : errorOfTransfer(transfer->status);
    libusb_free_transfer(transfer);
    return error;
}

} // namespace usbtmc
