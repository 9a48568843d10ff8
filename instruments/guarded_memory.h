// Scratch memory for a library to write into, ending in a page that cannot be touched.
#pragma once

#include <cstddef>

// Far more than any answer, so a library that ignores its bound (a 70,000-byte waveform into
// a 202-byte buffer) writes into memory of ours that holds nothing, where guard bytes show it.
inline constexpr std::size_t kGuardedScratchBytes = 4 * 1024 * 1024;

// This thread's scratch of kGuardedScratchBytes, allocated on first use. Past its end lies a
// page with no access, so an overrun larger still stops the process there rather than
// corrupting memory unseen. Pages never written take no memory.
char* guardedScratch();
