// IEEE 488.2 definite-length arbitrary blocks, the way instruments send waveforms and other
// binary data: "#", the number of length digits, the length, the bytes, then a line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string definiteLengthBlock(std::string_view payload);

// One period of a sine wave as unsigned 8-bit samples, 0 to 255: an oscilloscope trace.
std::string sineWaveform(std::size_t points);
