// viVPrintf's formatting: literal text with backslash escapes, "%s" and "%%".
#pragma once

#include "visa_types.h"

#include <cstdarg>
#include <string>

struct FormattedWrite {
    ViStatus status = VI_SUCCESS;
    std::string bytes;         // what goes to the instrument; empty unless status is VI_SUCCESS
    bool endOfMessage = false; // the format itself ends in a line feed: send END with it
};

// Takes one const char* from args for each "%s". The whole format is checked before any
// argument is taken: a directive VISA knows but this library does not is VI_ERROR_NSUP_FMT, one
// that is not a directive at all (a lone "%" at the end, "%-") VI_ERROR_INV_FMT.
FormattedWrite formatWrite(const char* format, va_list* args);
