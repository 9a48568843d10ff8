/*
 * Serves the core a LAN bus that finds instruments and opens them by name. The transport hands
 * each new bus its own search settings; a search fills the bus's list of names, which is then also
 * the answer when names are wanted without network traffic. Opening takes nothing from that list:
 * the name is parsed afresh and its protocol picks the opener.
 */
#include "tcpip_transport.h"

#include "hislip_open.h"
#include "lan_discovery.h"
#include "resource_names.h"
#include "socket_open.h"
#include "vxi11_open.h"

#include <variant>

namespace tcpip {

namespace {

class TcpipBus final : public Bus {
  public:
    explicit TcpipBus(LanSearchSettings settings) : m_settings(std::move(settings)) {}

    // The core asks under this bus's own lock, one call at a time.
    std::vector<std::string> resourceNames() override
    {
        m_lastFound = findLanResources(m_settings);
        return m_lastFound;
    }
    // Never a search: viParseRsrcEx must not wait on the network.
    std::vector<std::string> namesAtHand() override
    {
        // An empty list means no search yet or one that found nothing; the configured names stand
        // in for both.
        return m_lastFound.empty() ? m_settings.configured : m_lastFound;
    }

    OpenedConnection open(std::string_view name, std::chrono::milliseconds timeout) override
    {
        const ParsedResourceName parsed = parseResourceName(name);
        // Points into `parsed`, which must outlive every use of it.
        const auto* address = std::get_if<TcpipAddress>(&parsed.address);
        if (parsed.status != VI_SUCCESS || address == nullptr) {
            return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
        }
        switch (address->protocol) {
        case TcpipAddress::Protocol::Socket:
            return openSocket(parsed, timeout);
        case TcpipAddress::Protocol::Vxi11:
            return openVxi11(parsed, timeout);
        case TcpipAddress::Protocol::Hislip:
            return openHislip(parsed, timeout);
        }
        return {VI_ERROR_RSRC_NFOUND, nullptr, {}};
    }

  private:
    LanSearchSettings m_settings;
    std::vector<std::string> m_lastFound; // the last search's list, configured names first
};

} // namespace

TcpipTransport::TcpipTransport(SettingsSource settings) : m_settings(std::move(settings)) {}

ViUInt16 TcpipTransport::interfaceType() const
{
    return VI_INTF_TCPIP;
}

OpenedBus TcpipTransport::openBus()
{
    // Calling an empty std::function would throw, so a missing source gives default settings.
    return {VI_SUCCESS,
            std::make_unique<TcpipBus>(m_settings ? m_settings() : LanSearchSettings{})};
}

} // namespace tcpip
