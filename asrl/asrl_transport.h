// The serial transport for the core: every ASRL resource, a tty opened through the kernel's tty
// layer (a built-in UART, a USB-serial adapter, a pty by its path).
#pragma once

#include "transport.h"

namespace asrl {

class AsrlTransport final : public Transport {
  public:
    ViUInt16 interfaceType() const override;
    OpenedBus openBus() override;
};

} // namespace asrl
