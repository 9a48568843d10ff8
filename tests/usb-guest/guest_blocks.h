// Large binary blocks both ways through the backend's own viRead and viWrite, as waveform
// and arbitrary-waveform programs move them: exact, ended where END is, within their memory.
#pragma once

#include <cstddef>
#include <string>

class Session;

struct BlockRun {
    bool highSpeed = true;
    // The largest block, read once with its memory measured; the others are read several ways.
    bool withLargest = true;
};

void checkLargeBlocks(Session& instrument, const BlockRun& run);
