// Reads a completion code written in a configuration: a standard name or a hex value.
#pragma once

#include "visa_types.h"

#include <optional>
#include <string_view>

std::optional<ViStatus> parseStatus(std::string_view text);
