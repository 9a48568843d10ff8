// One instrument's query while another instrument's read waits in another thread, against the
// same query with nothing waiting: a session must never wait for another's I/O.
#include "simulated_library.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The waiting instrument never answers; its time-out is far longer than one timed batch, so
// its read is still waiting when the batch ends and the close ends it.
constexpr const char* kConfiguration = "instrument USB0::0x5A5A::0x0001::ANSWERS::INSTR\n"
                                       "  reply :MEAS:VOLT:DC? +1.23456789E+00\n"
                                       "instrument USB0::0x5A5A::0x0001::WAITS::INSTR\n"
                                       "  silent\n"
                                       "  timeout_ms 100\n";
constexpr const char* kAnswering = "USB0::0x5A5A::0x0001::ANSWERS::INSTR";
constexpr const char* kWaiting = "USB0::0x5A5A::0x0001::WAITS::INSTR";
constexpr int kBatch = 256;
// Long enough for the other thread to be inside its read before the batch starts; not timed.
constexpr std::chrono::milliseconds kSettle{2};

Clock::duration batch(const VisaFunctions& visa, ViSession session)
{
    std::array<char, 64> answer{};
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        benchmark::DoNotOptimize(visaPrintf(visa, session, ":MEAS:VOLT:DC?\n"));
        benchmark::DoNotOptimize(visaScanf(visa, session, "%t", answer.data()));
        benchmark::ClobberMemory();
    }
    return Clock::now() - start;
}

// The same pause before it as the other side has, so both start from the same state.
Clock::duration queriesAlone(const VisaFunctions& visa, ViSession session)
{
    std::this_thread::sleep_for(kSettle);
    return batch(visa, session);
}

// A batch timed while a read on the other instrument waits; the close that ends the read comes
// after the batch.
Clock::duration queriesWhileAnotherWaits(const VisaFunctions& visa, ViSession rm, ViSession session)
{
    ViSession waiting = VI_NULL;
    visa.viOpen(rm, kWaiting, VI_NO_LOCK, 0, &waiting);
    std::thread reader([&] {
        std::array<char, 64> buffer{};
        visaScanf(visa, waiting, "%t", buffer.data());
    });
    std::this_thread::sleep_for(kSettle);
    const Clock::duration time = batch(visa, session);
    visa.viClose(waiting);
    reader.join();
    return time;
}

// Both sides in alternating rounds; the ratio is of their summed times.
void BM_QueryWhileAnotherSessionWaits(benchmark::State& state)
{
    SimulatedLibrary library(kConfiguration);
    const VisaFunctions* visa = library.functions();
    ViSession rm = VI_NULL;
    ViSession session = VI_NULL;
    if (visa == nullptr || visa->viOpenDefaultRM(&rm) != VI_SUCCESS ||
        visa->viOpen(rm, kAnswering, VI_NO_LOCK, 0, &session) != VI_SUCCESS) {
        state.SkipWithError("the simulated instruments did not open");
        return;
    }
    Clock::duration aloneTime{};
    Clock::duration waitingTime{};
    bool aloneFirst = true;
    for (auto _ : state) {
        if (aloneFirst) {
            aloneTime += queriesAlone(*visa, session);
            waitingTime += queriesWhileAnotherWaits(*visa, rm, session);
        } else {
            waitingTime += queriesWhileAnotherWaits(*visa, rm, session);
            aloneTime += queriesAlone(*visa, session);
        }
        aloneFirst = !aloneFirst;
    }
    visa->viClose(rm);

    const double count = static_cast<double>(state.iterations()) * kBatch;
    const auto nanoseconds = [](Clock::duration time) {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(time).count());
    };
    state.counters["alone_ns"] = nanoseconds(aloneTime) / count;
    state.counters["while_waiting_ns"] = nanoseconds(waitingTime) / count;
    state.counters["ratio"] = nanoseconds(waitingTime) / nanoseconds(aloneTime);
}

} // namespace

BENCHMARK(BM_QueryWhileAnotherSessionWaits)->Iterations(200);
