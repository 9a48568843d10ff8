// What one resource manager simulates: its instruments, read-format quirks and injected failures.
#pragma once

#include "fault_plan.h"
#include "visa_types.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How "%#t" reads its count: the buffer's size with the NUL, or the most characters stored.
enum class HashCountReading { BufferSize, MaxChars };

// Whether a "%Nt" width bounds the read.
enum class WidthHandling { Honour, Ignore };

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
    // A USB488 device takes status-byte, trigger and remote/local requests; a plain USBTMC
    // device refuses them.
    bool usb488 = true;
};

struct SimConfig {
    std::chrono::milliseconds timeout{VI_DEFAULT_TMO_MS};
    HashCountReading hashCount = HashCountReading::BufferSize;
    WidthHandling width = WidthHandling::Honour;
    std::vector<FaultRule> faults;
    std::vector<InstrumentConfig> instruments;
};
