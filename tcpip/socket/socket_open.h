// Opening an instrument over a raw socket (TCPIP::host::port::SOCKET) for the LAN transport.
#pragma once

#include "resource_names.h"
#include "transport.h"

#include <chrono>

namespace tcpip {

// The instrument `name` means, connected within `timeout` (viOpen's open time-out).
OpenedConnection openSocket(const ParsedResourceName& name, std::chrono::milliseconds timeout);

} // namespace tcpip
