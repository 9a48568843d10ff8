#include "library_server.h"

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

// Every bus the library was built with, in the order viFindRsrc lists their resources. Built
// without libusb it has no USB, and serves what the others have.
std::vector<std::unique_ptr<Transport>> transports()
{
    std::vector<std::unique_ptr<Transport>> all;
#ifdef BENCHTALK_WITH_USB
    all.push_back(std::make_unique<usbtmc::UsbtmcTransport>());
#endif
#ifdef BENCHTALK_WITH_LAN
    all.push_back(std::make_unique<tcpip::TcpipTransport>());
#endif
#ifdef BENCHTALK_WITH_SERIAL
    all.push_back(std::make_unique<asrl::AsrlTransport>());
#endif
    return all;
}

} // namespace

VisaServer& libraryServer()
{
    static VisaServer server(transports(), kLibraryLog);
    return server;
}

const VisaFunctions& libraryVisaFunctions()
{
    return VisaEntryPoints<libraryServer>::functions;
}
