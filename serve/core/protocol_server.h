// What every protocol's server gets to run with, and what it gives back: the server main starts
// one per protocol and stops them at the end.
#pragma once

#include "instrument_catalog.h"
#include "serve_settings.h"
#include "visa_calls.h"

#include <cstdint>
#include <memory>
#include <string>

namespace serve {

struct ServeContext {
    const VisaCalls& visa;
    // The served library's resource manager; every client link opens its own session from it
    // (viOpen), so the library's own rules hold between clients: locks, turns, events.
    ViSession resourceManager = 0;
    const InstrumentCatalog& catalog;
    const ServeSettings& settings;
};

class ProtocolServer {
  public:
    virtual ~ProtocolServer() = default;
    // Stops listening, drops every client (closing its sessions, which releases its locks) and
    // returns once no thread of the server touches the context any more.
    virtual void stop() = 0;
    // The port bound where a client first reaches the server (HiSLIP's; VXI-11's portmapper's
    // over TCP), also when the settings left it to the system with 0.
    virtual std::uint16_t port() const = 0;
};

// Listening on every address of the settings, serving until stop(); none, with `error` saying
// why, when no address could be had.
std::unique_ptr<ProtocolServer> startHislipServer(const ServeContext& context, std::string& error);
std::unique_ptr<ProtocolServer> startVxi11Server(const ServeContext& context, std::string& error);

} // namespace serve
