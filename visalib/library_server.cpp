#include "library_server.h"

#include "config_files.h"
#include "configured_aliases.h"
#include "library_log.h"
#include "visa_entry_points.h"

#ifdef BENCHTALK_WITH_LAN
#include "tcpip_transport.h"
#endif
#ifdef BENCHTALK_WITH_SERIAL
#include "asrl_transport.h"
#endif
#ifdef BENCHTALK_WITH_USB
#include "usbtmc_transport.h"
#endif

#include <memory>
#include <vector>

namespace {

// The library's configuration files, read again at a viOpenDefaultRM after they changed.
ConfigurationFiles& configuration()
{
    static ConfigurationFiles files(kLibraryLog);
    return files;
}

#ifdef BENCHTALK_WITH_LAN
// The LAN lists the configured names of its own interface; an alias may name any.
tcpip::LanSearchSettings lanSearchSettings()
{
    const std::shared_ptr<const VisaConfiguration> read = configuration().current();
    tcpip::LanSearchSettings settings;
    for (const std::string& name : read->resources) {
        if (parseResourceName(name).interfaceType == kInterfaceTcpip) {
            settings.configured.push_back(name);
        }
    }
    settings.broadcast = read->broadcast;
    settings.mdns = read->mdns;
    settings.wait = read->searchWait;
    return settings;
}
#endif

// Every bus the library was built with, in the order viFindRsrc lists their resources. Built
// without libusb it has no USB, and serves what the others have.
std::vector<std::unique_ptr<Transport>> transports()
{
    std::vector<std::unique_ptr<Transport>> all;
#ifdef BENCHTALK_WITH_USB
    all.push_back(std::make_unique<usbtmc::UsbtmcTransport>());
#endif
#ifdef BENCHTALK_WITH_LAN
    all.push_back(std::make_unique<tcpip::TcpipTransport>(lanSearchSettings));
#endif
#ifdef BENCHTALK_WITH_SERIAL
    all.push_back(std::make_unique<asrl::AsrlTransport>());
#endif
    return all;
}

} // namespace

VisaServer& libraryServer()
{
    static VisaServer server(transports(), kLibraryLog,
                             [] { return configuredAliases(configuration().current()); });
    return server;
}

const VisaFunctions& libraryVisaFunctions()
{
    return VisaEntryPoints<libraryServer>::functions;
}
