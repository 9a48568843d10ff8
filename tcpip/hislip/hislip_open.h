// Opening an instrument over HiSLIP (TCPIP::host::hislip0[,port]::INSTR) for the LAN transport.
#pragma once

#include "resource_names.h"
#include "transport.h"

#include <chrono>

namespace tcpip {

// The instrument `name` means, connected within `timeout` (viOpen's open time-out).
OpenedConnection openHislip(const ParsedResourceName& name, std::chrono::milliseconds timeout);

} // namespace tcpip
