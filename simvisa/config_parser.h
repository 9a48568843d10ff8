// Parses the simulation's line-based configuration text.
#pragma once

#include "sim_config.h"

#include <string>
#include <string_view>

struct ConfigParseResult {
    SimConfig config;
    int errorLine = 0; // 1-based; 0 when the text parsed
    std::string error;
};

ConfigParseResult parseConfig(std::string_view text);
