// Finds the configuration a new resource manager runs on: the file BENCHTALK_SIM_CONFIG names,
// or the built-in instruments.
#pragma once

#include "sim_config.h"

#include <string>

struct ConfigLoad {
    SimConfig config;
    std::string error; // "<file>:<line>: <problem>"; empty when the configuration loaded
};

ConfigLoad loadConfigFromEnvironment();
