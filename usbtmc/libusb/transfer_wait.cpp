/*
 * The callback and both waits share one int per transfer. libusb runs the callback from inside its
 * event handling, where it sets that int, and the waits hand libusb the int's address so that they
 * return once it is set, even if another thread handled the event. After a wait, the transfer's
 * status goes through the switch below to become an error code.
 */
#include "transfer_wait.h"

#include <chrono>

namespace usbtmc {

void LIBUSB_CALL markTransferDone(libusb_transfer* transfer)
{
    *static_cast<int*>(transfer->user_data) = 1;
}

void awaitTransfer(libusb_context* context, libusb_transfer* transfer, int& completed)
{
    // A signal that interrupts the event handling only sends the loop round again; other failures
    // ask for a cancel, which itself completes through the callback.
    while (completed == 0) {
        const int error = libusb_handle_events_completed(context, &completed);
        if (error < 0 && error != LIBUSB_ERROR_INTERRUPTED) {
            libusb_cancel_transfer(transfer);
        }
    }
}

bool handleEventsWithin(libusb_context* context, libusb_transfer* transfer, int& completed,
                        const Deadline& deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline.end() -
                                                                            Deadline::Clock::now());
    if (left.count() <= 0) {
        return false;
    }
    // The remainder is split for timeval: 1,250,000 µs left gives 1 s and 250,000 µs.
    timeval timeout{};
    timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(left.count() / 1'000'000);
    timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(left.count() % 1'000'000);
    const int error = libusb_handle_events_timeout_completed(context, &timeout, &completed);
    if (error < 0 && error != LIBUSB_ERROR_INTERRUPTED) {
        libusb_cancel_transfer(transfer);
    }
    // True means a round was run, not that the transfer is back: `completed` tells that.
    return true;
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
    default:
        return LIBUSB_ERROR_IO;
    }
}

} // namespace usbtmc
