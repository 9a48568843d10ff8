// One "%..." directive of a VISA format string, read by the standard's grammar so that a
// directive VISA defines and one it does not can be told apart.
#pragma once

#include "visa_types.h"

#include <string_view>

struct FormatDirective {
    ViStatus status = VI_SUCCESS; // VI_ERROR_INV_FMT when this is no directive VISA defines
    std::string_view text;        // from the "%" to the conversion character, inclusive
    char conversion = '\0';
    std::string_view width; // the digits of a field width, if any
    bool counted = false;   // "#": the width comes from an argument
};

// viPrintf: %[flags][width][.precision][,array size][modifier]conversion. The format starts
// with the "%".
FormatDirective readWriteDirective(std::string_view format);

// viScanf: %[*][width|#][,array size][modifier]conversion, "[set]" included.
FormatDirective readReadDirective(std::string_view format);
