#include "lan_discovery.h"

namespace tcpip {

std::vector<std::string> findLanResources()
{
    return {};
}

} // namespace tcpip
