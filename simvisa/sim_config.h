// What one resource manager simulates: its instruments, read-format quirks and injected failures.
#pragma once

#include "default_io_timeout.h"
#include "fault_plan.h"
#include "read_format.h"
#include "visa_types.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A query answered with a fresh value near nominal each time, as a live reading would be.
struct Measurement {
    std::string query;
    double nominal = 0.0;
    double spread = 0.0;
    int digits = 5; // after the decimal point
};

struct InstrumentConfig {
    std::string resourceName;
    std::string idn;
    std::vector<std::pair<std::string, std::string>> replies; // query, answer
    std::vector<Measurement> measurements;
    std::optional<std::chrono::milliseconds> timeout;
    bool silent = false;
    std::optional<unsigned> silentAfter; // queries answered before it stops answering
    std::optional<ViStatus> openFailure;
    // How long the operations before an *OPC take to complete, as a slow measurement would.
    std::chrono::milliseconds completionDelay{0};
    // A USB488 device takes status-byte, trigger and remote/local requests; a plain USBTMC
    // device refuses them.
    bool usb488 = true;
};

struct SimConfig {
    std::chrono::milliseconds timeout{benchtalk::kDefaultIoTimeout};
    ReadQuirks quirks;
    std::vector<FaultRule> faults;
    std::vector<InstrumentConfig> instruments;
};
