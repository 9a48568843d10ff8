// The LAN transport for the core: every TCPIP resource, whichever protocol its name asks for
// (a raw socket, VXI-11, HiSLIP), and the search of the LAN.
#pragma once

#include "transport.h"

namespace tcpip {

class TcpipTransport final : public Transport {
  public:
    ViUInt16 interfaceType() const override;
    OpenedBus openBus() override;
};

} // namespace tcpip
