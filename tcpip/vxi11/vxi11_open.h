// Opening an instrument over VXI-11 (TCPIP::host[::inst0|gpib0,N]::INSTR) for the LAN transport.
#pragma once

#include "resource_names.h"
#include "transport.h"

#include <chrono>

namespace tcpip {

// The instrument `name` means, connected within `timeout` (viOpen's open time-out).
OpenedConnection openVxi11(const ParsedResourceName& name, std::chrono::milliseconds timeout);

} // namespace tcpip
