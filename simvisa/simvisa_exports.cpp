// The library's C entry points: the VISA core over the simulated instruments.
#include "sim_transport.h"
#include "visa_entry_points.h"

#if defined(_WIN32)
#define SIMVISA_EXPORT // exported by ordinal through visa32.def
#else
#define SIMVISA_EXPORT __attribute__((visibility("default")))
#endif

namespace {

VisaServer& simulation()
{
    static VisaServer server(std::make_unique<SimTransport>(), "BENCHTALK_SIM_LOG");
    return server;
}

} // namespace

BENCHTALK_VISA_EXPORTS(SIMVISA_EXPORT, VisaEntryPoints<simulation>)
