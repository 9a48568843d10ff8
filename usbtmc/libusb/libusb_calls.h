// The libusb calls the libusb road makes once an interface is open, as a table the unit tests
// replace to fail the Nth call; everywhere else it holds libusb's own functions.
#pragma once

#include "deadline.h"
#include "usbtmc_pipes.h"

#include <cstddef>
#include <cstdint>

struct libusb_context;
struct libusb_device_handle;

namespace usbtmc {

class CallInterrupt;

// The bulk, interrupt and control calls end early, with LIBUSB_ERROR_INTERRUPTED, when their
// interrupt (if any) is raised from another thread.
struct LibusbCalls {
    int (*bulkTransfer)(libusb_device_handle* handle, libusb_context* context,
                        unsigned char endpoint, unsigned char* data, int length, int* transferred,
                        const Deadline& deadline, CallInterrupt* interrupt);
    // 0 ms waits for ever.
    int (*interruptTransfer)(libusb_device_handle* handle, libusb_context* context,
                             unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned int timeoutMs, CallInterrupt* interrupt);
    int (*controlTransfer)(libusb_device_handle* handle, libusb_context* context,
                           std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                           std::uint16_t index, unsigned char* data, std::uint16_t length,
                           unsigned int timeoutMs, CallInterrupt* interrupt);
    int (*clearHalt)(libusb_device_handle* handle, unsigned char endpoint);
    // A request on bulk-OUT with the first bulk-IN transfer queued before it goes out, so the
    // answer is taken the moment the device has it. Returns the bulk-IN's error; the request's
    // own is in sendError, the bytes it moved in sent.
    int (*requestThenIn)(libusb_device_handle* handle, libusb_context* context,
                         unsigned char outEndpoint, unsigned char* request, int requestLength,
                         int* sent, unsigned char inEndpoint, unsigned char* buffer,
                         int bufferLength, int* received, const Deadline& deadline, int* sendError,
                         CallInterrupt* interrupt);
    // Bulk-OUT transfers taken from `next` in turn, several in flight, so the bus never waits
    // for the host between them. Ends at the first that fails or falls short (the rest
    // cancelled, the last first, so none starts after it): returns its error, with the
    // transfers the device took whole in `done` and what the failed one moved in `moved`.
    int (*bulkOutSeries)(libusb_device_handle* handle, libusb_context* context,
                         unsigned char endpoint, const OutTransferSource& next,
                         const Deadline& deadline, std::size_t* done, int* moved,
                         CallInterrupt* interrupt);
};

LibusbCalls& libusbCalls();

} // namespace usbtmc
