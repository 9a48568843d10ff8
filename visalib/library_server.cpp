#include "usbtmc_visa.h"

#include "usbtmc_log.h"
#include "usbtmc_transport.h"
#include "visa_entry_points.h"

VisaServer& usbtmcServer()
{
    static VisaServer server(std::make_unique<usbtmc::UsbtmcTransport>(), usbtmc::kLogVariable);
    return server;
}

const VisaFunctions& usbtmcVisaFunctions()
{
    return VisaEntryPoints<usbtmcServer>::functions;
}
