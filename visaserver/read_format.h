// viVScanf's formats: "%t", "%Nt" and "%#t", where each stores and how much it lets through.
#pragma once

#include "visa_types.h"

#include <cstdarg>
#include <cstddef>
#include <string_view>

// "%t" carries no bound of its own: the most characters it stores, as a read buffer of a
// mature VISA's default size (4096 bytes) would hold them with the NUL.
inline constexpr std::size_t kUnboundedReadChars = 4095;

// Readings of the standard that libraries differ on; the simulated library can take either.
// How "%#t" reads its count: the buffer's size with the NUL, or the most characters stored.
enum class HashCountReading { BufferSize, MaxChars };
// Whether a "%Nt" width bounds the read.
enum class WidthHandling { Honour, Ignore };

struct ReadQuirks {
    HashCountReading hashCount = HashCountReading::BufferSize;
    WidthHandling width = WidthHandling::Honour;
};

// Where one read stores, taken from the arguments the format calls for.
struct ReadTarget {
    ViStatus status = VI_SUCCESS; // VI_ERROR_NSUP_FMT, VI_ERROR_INV_FMT, VI_ERROR_INV_PARAMETER
    char* buffer = nullptr;
    ViInt32* count = nullptr; // "%#t" only: set to the characters stored
    std::size_t maxChars = 0; // characters stored before the NUL
};

// Checks the format, then takes a ViInt32* count ("%#t" only) and the buffer from args.
ReadTarget takeReadTarget(const char* format, va_list* args, ReadQuirks quirks = {});

// Stores what fits and a NUL; the number of characters stored.
std::size_t storeRead(const ReadTarget& target, std::string_view text);
