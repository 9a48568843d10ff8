// Standard names of VISA completion codes, for messages a user can look up.
#pragma once

#include "visa_types.h"

#include <optional>
#include <string>
#include <string_view>

// "VI_ERROR_TMO" for a known code, "0xBFFF1234" for any other.
std::string statusName(ViStatus status);

// The code as eight upper-case hex digits with a 0x prefix.
std::string statusHex(ViStatus status);

// The other way: a standard name ("VI_ERROR_NPERMISSION") or a 0x-prefixed hex value.
std::optional<ViStatus> statusFromText(std::string_view text);
