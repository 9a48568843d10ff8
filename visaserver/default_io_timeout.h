// How long a read or write waits when no program has set a time-out: VISA's default for
// VI_ATTR_TMO_VALUE.
#pragma once

#include <chrono>

namespace benchtalk {

inline constexpr std::chrono::milliseconds kDefaultIoTimeout{2000};

} // namespace benchtalk
