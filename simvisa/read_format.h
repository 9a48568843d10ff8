// viVScanf's formats: "%t", "%Nt" and "%#t", and how much of an answer each lets through.
#pragma once

#include "sim_config.h"
#include "visa_types.h"

#include <cstdarg>
#include <optional>
#include <string_view>

struct ReadFormat {
    enum class Kind { Unbounded, Width, Counted };
    Kind kind = Kind::Unbounded;
    std::size_t width = 0; // for Kind::Width
};

std::optional<ReadFormat> parseReadFormat(const char* format);

// Where one read stores, taken from the arguments the format calls for.
struct ReadTarget {
    ViStatus status = VI_SUCCESS; // an error when the arguments are unusable
    char* buffer = nullptr;
    ViInt32* count = nullptr;            // "%#t" only
    std::optional<std::size_t> maxChars; // characters stored before the NUL; none: unbounded
};

ReadTarget takeReadTarget(const ReadFormat& format, va_list* args, HashCountReading hashCount,
                          WidthHandling width);

// Stores what fits and a NUL; the number of characters stored, and whether any were dropped.
struct StoredAnswer {
    std::size_t stored = 0;
    bool truncated = false;
};

StoredAnswer storeAnswer(std::string_view answer, const ReadTarget& target);
