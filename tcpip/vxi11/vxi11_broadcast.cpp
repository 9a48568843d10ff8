#include "vxi11_broadcast.h"

namespace tcpip {

std::vector<std::string> broadcastForVxi11Hosts(std::chrono::milliseconds /*wait*/)
{
    return {};
}

} // namespace tcpip
