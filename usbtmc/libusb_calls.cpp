#include "libusb_calls.h"

#include "bulk_transfer.h"

#include <libusb.h>

#include <span>

namespace usbtmc {

namespace {

int requestThenIn(libusb_device_handle* handle, libusb_context* context, unsigned char outEndpoint,
                  unsigned char* request, int requestLength, int* sent, unsigned char inEndpoint,
                  unsigned char* buffer, int bufferLength, int* received, unsigned int timeoutMs,
                  int* sendError)
{
    const Deadline deadline(std::chrono::milliseconds{timeoutMs});
    BulkTransfer out(handle, context, outEndpoint,
                     std::span(request, static_cast<std::size_t>(requestLength)), deadline);
    BulkTransfer in(handle, context, inEndpoint,
                    std::span(buffer, static_cast<std::size_t>(bufferLength)), deadline);
    *sendError = out.wait(*sent);
    *received = 0;
    if (*sendError != LIBUSB_SUCCESS) {
        in.cancel();
        return *sendError;
    }
    return in.wait(*received);
}

} // namespace

LibusbCalls& libusbCalls()
{
    static LibusbCalls calls{libusb_bulk_transfer, libusb_interrupt_transfer,
                             libusb_control_transfer, libusb_clear_halt, requestThenIn};
    return calls;
}

} // namespace usbtmc
