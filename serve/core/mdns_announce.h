// The served instruments announced by mDNS through the desktop's Avahi daemon, each protocol's
// service once per instrument ("hislip3 on bench", _hislip._tcp, TXT device=hislip3), so a LAN
// search finds every one of them. Nothing, and no complaint, where Avahi's library or daemon is
// missing; nothing where the server listens on loopback only, as no other host could connect.
#pragma once

#include "instrument_catalog.h"
#include "serve_settings.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace serve {

struct AnnouncedProtocol {
    DeviceNameKind kind;
    std::uint16_t port; // HiSLIP's port; VXI-11's portmapper
};

class MdnsAnnouncement {
  public:
    // Announcing until destroyed (the daemon withdraws the services then), or none.
    static std::unique_ptr<MdnsAnnouncement> start(const InstrumentCatalog& catalog,
                                                   const ServeSettings& settings,
                                                   const std::vector<AnnouncedProtocol>& protocols);
    ~MdnsAnnouncement();

    // True once the daemon announces every service, within `wait` (for a start-up notice, and
    // for tests that then search).
    bool waitUntilAnnounced(std::chrono::milliseconds wait);

    struct Service {
        std::string name;
        std::string type;
        std::uint16_t port;
        std::string txt;
    };
    struct Scope {
        int interfaceIndex; // -1: every interface
        int protocol;       // Avahi's: -1 either, 0 IPv4, 1 IPv6
    };

    // Where the listen addresses can be reached from other hosts: every interface for a
    // wildcard, the interface holding a specific address, nothing for loopback.
    static std::vector<Scope> scopesOf(const ServeSettings& settings);

    struct State; // what Avahi's callbacks share

  private:
    MdnsAnnouncement() = default;
    std::unique_ptr<State> m_state;
};

} // namespace serve
