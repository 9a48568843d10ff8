// The core channel's calls: arguments read from XDR, run on the device bank, results written.
#pragma once

#include "device_bank.h"
#include "rpc_message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct CoreConnection {
    DeviceBank::ConnectionId id = 0;
    std::uint16_t abortPort = 0;
    // Opens the interrupt channel create_intr_chan names (I/O: called outside the bank's lock);
    // null when it cannot be reached.
    std::function<std::shared_ptr<InterruptSink>(std::uint32_t address, std::uint16_t port)>
        connectInterrupts;
};

struct CallOutcome {
    std::uint32_t acceptStat = 0;
    std::string results;
    std::string bulk; // opaque data ending the results, its length the last unit of `results`
};

// A call of DEVICE_CORE version 1, with the faults armed for it.
CallOutcome runCoreCall(DeviceBank& bank, const CoreConnection& connection, const RpcCall& call,
                        const ServerFaults& faults);
// A call of DEVICE_ASYNC version 1 (device_abort).
CallOutcome runAbortCall(DeviceBank& bank, const RpcCall& call);
// The link a core call names, read before it runs so that the link's faults are taken.
std::optional<std::int32_t> linkOfCall(const RpcCall& call);
