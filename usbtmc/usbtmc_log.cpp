#include "usbtmc_log.h"

#include "call_log.h"

#include <libusb.h>

namespace usbtmc {

void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                int libusbError, ViStatus status)
{
    CallLogLine line(kLogVariable, "usbtmcFailure");
    line.hex("data", resource).word("step", step).word("reason", reason);
    if (libusbError != 0) {
        line.word("libusb", libusb_error_name(libusbError));
    }
    line.write(status);
}

} // namespace usbtmc
