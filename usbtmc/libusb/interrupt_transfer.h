// One interrupt-IN transfer over libusb that another thread can cancel, as the bulk transfers
// can: libusb's own synchronous call cannot be ended before its time-out.
#pragma once

struct libusb_context;
struct libusb_device_handle;

namespace usbtmc {

class CallInterrupt;

// As libusb_interrupt_transfer (0 ms waits for ever), ending with LIBUSB_ERROR_INTERRUPTED when
// `interrupt` is raised. Waits in libusb's event handling with its own completion flag, so it
// may run beside any other thread doing the same on the context.
int cancellableInterruptTransfer(libusb_device_handle* handle, libusb_context* context,
                                 unsigned char endpoint, unsigned char* data, int length,
                                 int* transferred, unsigned int timeoutMs,
                                 CallInterrupt* interrupt);

} // namespace usbtmc
