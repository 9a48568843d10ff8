// How a reply goes out on a TCP connection: its record mark, header and results in one
// sendmsg, or shaped by the faults armed for the call.
#pragma once

#include "server_faults.h"

#include <cstdint>
#include <optional>
#include <string>

struct OutgoingReply {
    std::uint32_t xid = 0;
    std::string head;    // the RPC reply's header (or all of it)
    std::string results; // the procedure's results
    // Opaque data that ends the results (a read's), its length already in them: sent from
    // where it is, then padded to four bytes.
    std::string bulk;
};

// False when the connection is to close: it is gone, or the fault dropped it.
bool sendReply(int socket, const OutgoingReply& reply, const ServerFaults& faults,
               std::optional<std::uint32_t> previousXid);
