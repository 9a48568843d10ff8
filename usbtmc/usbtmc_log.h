// Why a USB call failed, in the backend's call log (BENCHTALK_USBTMC_LOG): the VISA status alone
// says little, so each failure adds a line with the step, the reason and libusb's own error.
#pragma once

#include "visa_types.h"

#include <string_view>

namespace usbtmc {

inline constexpr const char* kLogVariable = "BENCHTALK_USBTMC_LOG";

// "usbtmcFailure data=<hex of resource name> step=<step> reason=<reason> libusb=<name>
// status=<NAME>"; libusb is left out when libusbError is 0 (not a libusb failure).
void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                int libusbError, ViStatus status);

} // namespace usbtmc
