// The emulated instrument as a LAN client sees it through benchtalk-serve: BenchTalk's library,
// loaded as a client loads it, over one protocol (HiSLIP or VXI-11) on the guest's loopback.
#pragma once

#include "all_operations.h"

#include <string>

struct ServedRoute {
    std::string protocol; // "HiSLIP", for the check lines
    std::string resource; // "TCPIP::127.0.0.1::hislip0::INSTR"
    std::string identity; // the instrument's *IDN? answer, without its line feed
};

// Identity, a block, a service request reaching the client, and a lock one client holds
// refusing another; one check line each.
void runServedChecks(const AllOperations& visa, const ServedRoute& route);
