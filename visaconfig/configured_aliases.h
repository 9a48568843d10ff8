// The aliases of a configuration, as the resource-name parser looks them up.
#pragma once

#include "resource_aliases.h"
#include "visa_config.h"

#include <memory>

// Holds `configuration` for as long as the aliases are used.
std::shared_ptr<const ResourceAliases>
configuredAliases(std::shared_ptr<const VisaConfiguration> configuration);
