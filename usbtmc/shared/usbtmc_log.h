// Why a USB call failed, in the library's call log (kLibraryLog): the VISA status alone
// says little, so each failure adds a line with the step, the reason and the road's own error.
#pragma once

#include "library_log.h"
#include "visa_types.h"

#include <string_view>

namespace usbtmc {

inline constexpr LogVariable kLogVariable = kLibraryLog;

// "usbtmcFailure data=<hex of resource name> step=<step> reason=<reason> <causeKind>=<cause>
// status=<NAME>", causeKind "libusb" or "errno"; the cause is left out when empty.
void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                std::string_view causeKind, std::string_view cause, ViStatus status);

} // namespace usbtmc
