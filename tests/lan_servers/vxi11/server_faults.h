// The faults the emulated VXI-11 server can be told to make, the hostile server's among them. Each
// is armed for the next call, of one link (a message "SERVERFAULT <name>" written on it) or of the
// server (its API, the CLI's --fault), and taking it disarms it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct ServerFaults {
    bool dropMidAnswer = false;  // "drop": half of the reply goes out, then the connection closes
    bool neverAnswer = false;    // "silent": the call is taken and never answered
    bool staleXid = false;       // "stale-xid": the reply goes out under the previous XID first
    bool resetMidAnswer = false; // "reset": half of the reply, then a reset (RST), not a close
    bool garbage = false;        // "garbage": a record of bytes that are no RPC reply, instead
    bool hugeRecord = false;     // "huge-record": a mark claiming 2^31-1 bytes, then silence
    bool overlongAnswer = false; // "overlong": a read's data runs 16 bytes past its count
    bool refuseLock = false;     // "refuse-lock": device_lock (or create_link's lock) gets 11
    bool truncateInterrupt = false; // "truncate-intr": the next device_intr_srq is cut short
    std::optional<std::uint32_t> errorCode;  // "error=N": the call answers VXI-11 error N
    std::optional<std::size_t> fragmentSize; // "fragment=N": the reply in fragments of N bytes

    // Arms the named fault; false when the name is none of the above.
    bool arm(std::string_view name);
    // Adds the faults armed in `other`.
    void merge(const ServerFaults& other);
};
