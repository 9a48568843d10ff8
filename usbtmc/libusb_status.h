// The VISA completion code for a libusb error, chosen so that a user can act on it.
#pragma once

#include "visa_types.h"

namespace usbtmc {

// LIBUSB_ERROR_ACCESS becomes VI_ERROR_NPERMISSION: the fix is the udev rule, not a retry.
ViStatus statusFromLibusb(int error);

} // namespace usbtmc
