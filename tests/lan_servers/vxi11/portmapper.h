// The portmapper's answers (program 100000 version 2, over TCP and UDP alike): NULL, and
// GETPORT for the two VXI-11 programs a client reaches over TCP.
#pragma once

#include "rpc_message.h"

#include <cstdint>
#include <string>

struct PortmapperPorts {
    std::uint16_t core = 0;
    std::uint16_t abort = 0;
};

// The whole reply message to a call that came to the portmapper.
std::string portmapperReply(const RpcCall& call, const PortmapperPorts& ports);
// A reply refusing a call of another program, or of another version; empty when the call is
// of `program` `version`.
std::string refusalReply(const RpcCall& call, std::uint32_t program, std::uint32_t version);
