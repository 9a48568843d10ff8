#include "hislip_open.h"

namespace tcpip {

OpenedConnection openHislip(const ParsedResourceName& /*name*/,
                            std::chrono::milliseconds /*timeout*/)
{
    return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
}

} // namespace tcpip
