// Any baud rate the driver takes, through termios2 (BOTHER): a file of its own, since the
// kernel's termios headers it needs clash with the C library's <termios.h>.
#pragma once

#include <cstdint>

namespace asrl {

// Sets both directions to `rate` and reads back what the driver took into `taken`. 0, or the
// errno of the ioctl that failed.
int setLineRate(int descriptor, std::uint32_t rate, std::uint32_t& taken);

// The output rate the line runs at now; 0 when it cannot be read.
std::uint32_t lineRate(int descriptor);

} // namespace asrl
