/*
 * Fills the table of libusb calls with functions that run each transfer as an object an interrupt
 * can cancel. Each function builds its transfer with a deadline, registers a watch that asks for
 * its cancel, then waits for the outcome. The request-and-answer call does this with two transfers
 * under one watch. Halt clearing goes straight to libusb and takes no interrupt.
 */
#include "libusb_calls.h"

#include "bulk_transfer.h"
#include "call_interrupt.h"
#include "control_transfer.h"
#include "interrupt_transfer.h"

#include <libusb.h>

#include <span>

namespace usbtmc {

namespace {

int bulkTransfer(libusb_device_handle* handle, libusb_context* context, unsigned char endpoint,
                 unsigned char* data, int length, int* transferred, unsigned int timeoutMs,
                 CallInterrupt* interrupt)
{
    BulkTransfer transfer(handle, context, endpoint,
                          std::span(data, static_cast<std::size_t>(length)),
                          Deadline(std::chrono::milliseconds{timeoutMs}));
    // Declared after the transfer so that it is destroyed first: the callback holds a reference to
    // the transfer and must not outlive it.
    const CallInterrupt::Watch watch(interrupt, [&transfer] { transfer.requestCancel(); });
    return transfer.wait(*transferred);
}

int controlTransfer(libusb_device_handle* handle, libusb_context* context, std::uint8_t requestType,
                    std::uint8_t request, std::uint16_t value, std::uint16_t index,
                    unsigned char* data, std::uint16_t length, unsigned int timeoutMs,
                    CallInterrupt* interrupt)
{
    ControlTransfer transfer(handle, context, requestType, request, value, index,
                             std::span(data, length),
                             Deadline(std::chrono::milliseconds{timeoutMs}));
    // The same order matters here: transfer first, watch second.
    const CallInterrupt::Watch watch(interrupt, [&transfer] { transfer.requestCancel(); });
    return transfer.wait();
}

int requestThenIn(libusb_device_handle* handle, libusb_context* context, unsigned char outEndpoint,
                  unsigned char* request, int requestLength, int* sent, unsigned char inEndpoint,
                  unsigned char* buffer, int bufferLength, int* received, unsigned int timeoutMs,
                  int* sendError, CallInterrupt* interrupt)
{
    // One deadline covers both directions: of 500 ms, a send that takes 300 leaves 200 for the
    // answer.
    const Deadline deadline(std::chrono::milliseconds{timeoutMs});
    BulkTransfer out(handle, context, outEndpoint,
                     std::span(request, static_cast<std::size_t>(requestLength)), deadline);
    BulkTransfer in(handle, context, inEndpoint,
                    std::span(buffer, static_cast<std::size_t>(bufferLength)), deadline);
    // Both transfers exist before the watch does, so one raise asks both to stop, whichever is
    // being waited for.
    const CallInterrupt::Watch watch(interrupt, [&out, &in] {
        out.requestCancel();
        in.requestCancel();
    });
    *sendError = out.wait(*sent);
    *received = 0;
    // With the request not sent, no answer is to be waited for: the IN transfer is cancelled and
    // the send's error returned, with `received` at 0.
    if (*sendError != LIBUSB_SUCCESS) {
        in.cancel();
        return *sendError;
    }
    return in.wait(*received);
}

} // namespace

LibusbCalls& libusbCalls()
{
    // Built on first use and returned by reference, so a replaced entry is seen by every later
    // caller.
    static LibusbCalls calls{bulkTransfer, cancellableInterruptTransfer, controlTransfer,
                             libusb_clear_halt, requestThenIn};
    return calls;
}

} // namespace usbtmc
