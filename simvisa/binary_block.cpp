/*
 * Builds length-prefixed data blocks and a test waveform: "HELLO" becomes "#15HELLO" and a line
 * feed, where 1 is the number of digits in the length 5.
 */
#include "binary_block.h"

#include <cmath>
#include <numbers>

std::string definiteLengthBlock(std::string_view payload)
{
    const std::string length = std::to_string(payload.size());
    // Appended piece by piece: GCC 12 at -O3 misreads "#" + std::string as an overlapping copy.
    std::string block(1, '#');
    block.append(std::to_string(length.size())).append(length).append(payload);
    block.push_back('\n');
    return block;
}

std::string sineWaveform(std::size_t points)
{
    std::string samples(points, '\0');
    for (std::size_t i = 0; i < points; ++i) {
        const double phase =
            2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(points);
        // One period spans 0 to 255: i = 0 rounds 127.5 up to 128.
        samples[i] = static_cast<char>(std::lround(127.5 + 127.5 * std::sin(phase)));
    }
    return samples;
}
