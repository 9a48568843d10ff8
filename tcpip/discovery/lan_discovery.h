// The LAN instruments a search lists: those the user configured, those that answer a VXI-11
// broadcast and those announced by mDNS, each search within a bounded wait.
#pragma once

#include "lan_search_settings.h"

#include <string>
#include <vector>

namespace tcpip {

// The configured names first, in their order, then what the searches found, ordered by
// address; each resource once, however many ways it was found or spelled.
std::vector<std::string> findLanResources(const LanSearchSettings& settings);

// The list findLanResources makes of what each way gave.
std::vector<std::string> mergeLanResources(const std::vector<std::string>& configured,
                                           std::vector<std::string> found);

} // namespace tcpip
