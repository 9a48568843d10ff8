// The HiSLIP side of the LAN server: what startHislipServer starts, with the choices the
// command line does not make (the mode the server prefers) and the port it got.
#pragma once

#include "protocol_server.h"

#include <cstdint>
#include <memory>
#include <string>

namespace serve::hislip {

struct HislipOptions {
    // The mode offered at Initialize and after each device clear's acknowledgement; a client
    // chooses its own at DeviceClearComplete.
    bool prefersOverlapped = false;
};

class HislipServer : public ProtocolServer {};

std::unique_ptr<HislipServer> startServer(const ServeContext& context, const HislipOptions& options,
                                          std::string& error);

} // namespace serve::hislip
