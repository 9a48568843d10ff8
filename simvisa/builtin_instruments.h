// The instruments a user gets with no configuration file.
#pragma once

#include "sim_config.h"

SimConfig builtInConfig();

// The identity a configured instrument gives when its configuration names none.
std::string defaultIdentity(const std::string& resourceName);
