// What an asynchronous read or write reports when it ends: the attributes of its
// VI_EVENT_IO_COMPLETION event.
#pragma once

#include "operations.h"
#include "visa_extended_api.h"

#include <cstdint>

struct IoCompletion {
    ViJobId jobId = 0;
    ViStatus status = VI_SUCCESS;
    // The caller's buffer, as the job was given it (for a write, the caller's bytes).
    const void* buffer = nullptr;
    std::uint64_t count = 0;
    Operation operation = Operation::ReadAsync;
};
