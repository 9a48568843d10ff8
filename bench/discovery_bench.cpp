// Discovery of 1 to 128 instruments, to show its time per instrument stays flat.
#include "simulated_library.h"

#include "discovery.h"
#include "instrument_table.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_Discovery(benchmark::State& state)
{
    const auto instruments = state.range(0);
    SimulatedLibrary library("generic " + std::to_string(instruments) + "\n");
    const VisaFunctions* visa = library.functions();
    if (visa == nullptr) {
        state.SkipWithError(library.error().c_str());
        return;
    }
    InstrumentTable table;
    // An untimed first search checks that the full count is listed, so the loop below does not
    // time a search that fell short.
    if (discoverInstruments(visa, table).size() != static_cast<std::size_t>(instruments)) {
        state.SkipWithError("discovery did not list every simulated instrument");
        return;
    }
    closeSessions(visa, table);

    for (auto _ : state) {
        // Each pass starts from an empty table; this assignment is part of the timed work.
        table = InstrumentTable{};
        const auto entries = discoverInstruments(visa, table);
        benchmark::DoNotOptimize(entries.data());
        // Sessions left open would pile up in the library across iterations.
        state.PauseTiming();
        closeSessions(visa, table);
        state.ResumeTiming();
    }
    // Shown as time per instrument: instruments times iterations over the elapsed time, inverted.
    // At 640 us an iteration, 32 instruments give 20 us.
    state.counters["per_instrument"] = benchmark::Counter(
        static_cast<double>(instruments),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

// The names printed after the run are looked up by these counts, so dropping one turns its ratio
// into n/a.
BENCHMARK(BM_Discovery)->Arg(1)->Arg(3)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);
