// What a VISA status from the served library tells a VXI-11 client: one Device_ErrorCode for
// each, the codes' numbers being the client's (tcpip/vxi11/vxi11_errors.h).
#pragma once

#include "visa_types.h"

#include <cstdint>

namespace serve::vxi11srv {

// Successes and warnings are no error (0).
std::int32_t deviceErrorOf(ViStatus status);

} // namespace serve::vxi11srv
