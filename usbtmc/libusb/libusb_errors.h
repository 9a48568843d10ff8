// What a libusb error means to the rest of the backend: the one place the libusb road's errors
// become the words both roads share, and through them VISA statuses.
#pragma once

#include "usbtmc_pipes.h"
#include "visa_types.h"

#include <cstddef>
#include <string_view>

namespace usbtmc {

// The result of a libusb call (an error below 0), with the bytes it moved.
PipeResult pipeResultOfLibusb(int error, std::size_t transferred = 0);

// LIBUSB_ERROR_ACCESS becomes VI_ERROR_NPERMISSION: the fix is the udev rule, not a retry.
ViStatus statusOfLibusb(int error);

// A failure line of the call log for a libusb call; libusb is left out when libusbError is 0
// (not a libusb failure).
void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                int libusbError, ViStatus status);

} // namespace usbtmc
