// Where a viVScanf format puts the answer: "%t", "%Nt" or "%#t", each with its bound.
#pragma once

#include "visa_types.h"

#include <cstddef>
#include <string_view>

namespace usbtmc {

// "%t" carries no bound of its own; this is the most it stores, NUL included.
inline constexpr std::size_t kUnboundedReadSize = 4096;

struct ReadTarget {
    ViChar* buffer = nullptr;
    ViInt32* count = nullptr; // "%#t" only: in, the buffer's size with the NUL; out, stored
    std::size_t capacity = 0; // bytes the buffer holds, NUL included
    std::size_t maxCharacters() const { return capacity - 1; }
};

struct ParsedRead {
    ViStatus status = VI_SUCCESS;
    ReadTarget target;
};

// "%t": the buffer; "%Nt": at most N characters and the NUL; "%#t": a ViInt32* count, then the
// buffer. Anything else in the format is VI_ERROR_NSUP_FMT, a broken directive VI_ERROR_INV_FMT.
ParsedRead parseReadFormat(ViConstString format, ViVAList args);

// Stores at most maxCharacters() of the text and a NUL; "%#t" also gets the number stored.
void storeText(const ReadTarget& target, std::string_view text);

} // namespace usbtmc
