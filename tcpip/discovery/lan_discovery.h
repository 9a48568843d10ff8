// The LAN instruments a search lists: those the user configured, those that answer a VXI-11
// broadcast and those announced by mDNS, each within a bounded wait.
#pragma once

#include <string>
#include <vector>

namespace tcpip {

std::vector<std::string> findLanResources();

} // namespace tcpip
