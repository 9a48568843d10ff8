// The LAN transport for the core: every TCPIP resource, whichever protocol its name asks for
// (a raw socket, VXI-11, HiSLIP), and the search of the LAN.
#pragma once

#include "lan_search_settings.h"
#include "transport.h"

#include <functional>

namespace tcpip {

class TcpipTransport final : public Transport {
  public:
    // `settings` is asked at each viOpenDefaultRM for how that manager searches the LAN;
    // without it, the defaults and nothing configured.
    using SettingsSource = std::function<LanSearchSettings()>;
    explicit TcpipTransport(SettingsSource settings = {});

    ViUInt16 interfaceType() const override;
    OpenedBus openBus() override;

  private:
    SettingsSource m_settings;
};

} // namespace tcpip
