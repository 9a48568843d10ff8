// Turning a host (an IPv4 or IPv6 literal, with a zone, or a name) into addresses to connect to,
// by the call's deadline: a resolver that never answers holds viOpen no longer than its open
// time-out, and a close from another thread ends the wait at once.
#pragma once

#include "call_cut.h"
#include "deadline.h"
#include "visa_types.h"

#include <cstdint>
#include <memory>
#include <string>

#include <netdb.h>

namespace tcpip {

struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

struct Resolved {
    // VI_ERROR_RSRC_NFOUND for a name no one knows, VI_ERROR_TMO when the deadline came first,
    // VI_ERROR_ABORT when cut.
    ViStatus status = VI_SUCCESS;
    AddressList addresses; // stream sockets, in the resolver's order
};

// A literal is read at once, without asking anyone; a name is asked of the system's resolver
// on a thread of its own, and abandoned (left to finish on its own, freeing what it found) when
// the deadline or the cut comes first.
Resolved resolveHost(const std::string& host, std::uint16_t port,
                     const descriptor_io::Deadline& deadline, const descriptor_io::CallCut* cut);

} // namespace tcpip
