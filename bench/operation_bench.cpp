// One SEND and one READ through the instrument table, against the bare VISA calls they make.
#include "simulated_library.h"

#include "command.h"
#include "discovery.h"
#include "instrument_table.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kConfiguration = "instrument USB0::0x5A5A::0x0001::BENCH01::INSTR\n"
                                       "reply :MEAS:VOLT:DC? +1.23456789E+00\n";
constexpr std::string_view kCommand = ":MEAS:VOLT:DC?";
constexpr int kBatch = 32;

// Opens the one instrument the way start-up does and checks that it answers the command, so
// neither side of the ratio times a failure path.
const VisaFunctions* openInstrument(benchmark::State& state, const SimulatedLibrary& library,
                                    InstrumentTable& table)
{
    const VisaFunctions* visa = library.functions();
    if (visa == nullptr) {
        state.SkipWithError(library.error().c_str());
        return nullptr;
    }
    discoverInstruments(visa, table);
    sendCommand(visa, table, 0, kCommand);
    if (readResponse(visa, table, 0).rfind("+1.23456789E+00", 0) != 0) {
        state.SkipWithError("the simulated instrument did not answer the command");
        closeSessions(visa, table);
        return nullptr;
    }
    return visa;
}

Clock::duration throughTable(const VisaFunctions* visa, InstrumentTable& table)
{
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        benchmark::DoNotOptimize(sendCommand(visa, table, 0, kCommand));
        const std::string answer = readResponse(visa, table, 0);
        benchmark::DoNotOptimize(answer.data());
    }
    return Clock::now() - start;
}

// The same two calls with the same formats, count and buffer size as the table's.
Clock::duration direct(const VisaFunctions& visa, ViSession session, const std::string& command)
{
    std::array<char, TextBuffer200::kCharacters + 2> answer{};
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        benchmark::DoNotOptimize(visaPrintf(visa, session, "%s\n", command.c_str()));
        ViInt32 count = static_cast<ViInt32>(TextBuffer200::kCharacters) + 1;
        benchmark::DoNotOptimize(visaScanf(visa, session, "%#t", &count, answer.data()));
        benchmark::ClobberMemory();
    }
    return Clock::now() - start;
}

// Both sides in alternating batches, so a busy machine slows them alike; the ratio is of
// their summed times.
void BM_SendRead(benchmark::State& state)
{
    SimulatedLibrary library(kConfiguration);
    InstrumentTable table;
    const VisaFunctions* visa = openInstrument(state, library, table);
    if (visa == nullptr) {
        return;
    }
    const std::string command(kCommand);
    Clock::duration tableTime{};
    Clock::duration directTime{};
    bool tableFirst = true;
    for (auto _ : state) {
        if (tableFirst) {
            tableTime += throughTable(visa, table);
            directTime += direct(*visa, table.sessions[0], command);
        } else {
            directTime += direct(*visa, table.sessions[0], command);
            tableTime += throughTable(visa, table);
        }
        tableFirst = !tableFirst;
    }
    closeSessions(visa, table);

    const double pairs = static_cast<double>(state.iterations()) * kBatch;
    const auto nanoseconds = [](Clock::duration time) {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(time).count());
    };
    state.counters["table_ns"] = nanoseconds(tableTime) / pairs;
    state.counters["direct_ns"] = nanoseconds(directTime) / pairs;
    state.counters["ratio"] = nanoseconds(tableTime) / nanoseconds(directTime);
}

} // namespace

BENCHMARK(BM_SendRead);
