#include "socket_open.h"

namespace tcpip {

OpenedConnection openSocket(const ParsedResourceName& /*name*/,
                            std::chrono::milliseconds /*timeout*/)
{
    return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
}

} // namespace tcpip
