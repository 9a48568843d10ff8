// The bytes a viVPrintf format and its arguments stand for: literal text, "%s" and "%%".
#pragma once

#include "visa_types.h"

#include <string>

namespace usbtmc {

struct FormattedWrite {
    ViStatus status = VI_SUCCESS;
    std::string bytes;
    bool endOfMessage = false; // the format itself ends with a line feed
};

// Takes one const char* from args for each "%s". Other conversions are VI_ERROR_NSUP_FMT,
// a lone "%" at the end VI_ERROR_INV_FMT.
FormattedWrite formatWrite(ViConstString format, ViVAList args);

} // namespace usbtmc
