#include "vxi11_open.h"

namespace tcpip {

OpenedConnection openVxi11(const ParsedResourceName& /*name*/,
                           std::chrono::milliseconds /*timeout*/)
{
    return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
}

} // namespace tcpip
