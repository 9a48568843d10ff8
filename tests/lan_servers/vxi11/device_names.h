// The device names the emulated VXI-11 server answers to: instN (N up to 99), and gpib0,N with
// an optional secondary address (both up to 30), in any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The name as the server keys its instruments (lower case), or nothing for a name it does not
// have.
std::optional<std::string> canonicalDeviceName(std::string_view name);
