// One client's abort channel: device_abort ends the named link's read or write under way
// (which then answers error 23), from a connection of its own, so it is heard while the core
// channel waits on the instrument.
#pragma once

#include "record_socket.h"

#include <string>

namespace serve::vxi11srv {

class LinkRegistry;

void runAbortChannel(RecordSocket& socket, LinkRegistry& registry, const std::string& peer);

} // namespace serve::vxi11srv
