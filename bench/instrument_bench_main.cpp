// Runs the instrument benchmarks, the table on stderr, then one ratio a line on stdout.
#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

void printRatio(std::optional<double> ratio, const char* what)
{
    // Empty when the benchmark was filtered out or failed; the line is still printed, so the
    // output keeps its shape.
    if (!ratio) {
        std::printf("ratio n/a    %s (the benchmark did not run)\n", what);
        return;
    }
    std::printf("ratio %.3f  %s\n", *ratio, what);
}

// Discovery time per instrument with one count over that with another.
std::optional<double> perInstrumentRatio(const RatioReporter& times, int instruments, int baseline)
{
    // The name must match the registered benchmark and one of its counts, or the lookup finds
    // nothing.
    const auto top = times.timePerIteration("BM_Discovery/" + std::to_string(instruments));
    const auto bottom = times.timePerIteration("BM_Discovery/" + std::to_string(baseline));
    if (!top || !bottom) {
        return std::nullopt;
    }
    // With 2560 us for 128 instruments and 640 us for 32, both sides come to 20 us and the ratio
    // is 1.
    return (top->count() / instruments) / (bottom->count() / baseline);
}

void printDiscoveryTimes(const RatioReporter& times)
{
    std::printf("discovery time per instrument:");
    for (const int instruments : {1, 3, 32, 128}) {
        const auto time = times.timePerIteration("BM_Discovery/" + std::to_string(instruments));
        // A count that was not run is left out of the line.
        if (time) {
            std::printf("  %d: %.2f us", instruments, time->count() / 1000.0 / instruments);
        }
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    // The call log would time file writes, not BenchTalk.
    ::unsetenv("BENCHTALK_SIM_LOG");

    // Medians over interleaved repetitions, so drift on a busy machine hits both sides alike.
    // Flags given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    // Named strings, because args holds bare pointers into them that must stay valid while the
    // flags are parsed.
    std::string repetitions = "--benchmark_repetitions=10";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions.data(), interleave.data(), aggregates.data()});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    // Takes out the flags it knows and lowers count to match, so what remains after the program
    // name is unrecognized.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }

    RatioReporter reporter;
    // Set before the run, so the table and its errors stay off stdout, which carries just the
    // result lines.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Already nanoseconds per SEND+READ pair, as the benchmark divides by its batch size itself.
    const auto tableNs = reporter.counter("BM_SendRead", "table_ns");
    const auto directNs = reporter.counter("BM_SendRead", "direct_ns");
    if (tableNs && directNs) {
        std::printf("SEND+READ: through the table %.0f ns, direct %.0f ns\n", *tableNs, *directNs);
    }
    // With repetitions this is the median of their ratios, so it can differ slightly from dividing
    // the two medians printed above.
    printRatio(reporter.counter("BM_SendRead", "ratio"),
               "SEND+READ through the instrument table / the same VISA calls made directly "
               "(goal <= 1.05)");
    printDiscoveryTimes(reporter);
    printRatio(perInstrumentRatio(reporter, 128, 32),
               "discovery time per instrument, 128 / 32 instruments (linear: about 1)");
    printRatio(perInstrumentRatio(reporter, 128, 1),
               "discovery time per instrument, 128 / 1 instrument (linear: 1 or less)");
    printRatio(reporter.counter("BM_QueryWhileAnotherSessionWaits", "ratio"),
               "a query while another instrument's read waits / the same query alone "
               "(goal <= 1.1)");
    // The goals are printed, not enforced: a ratio above its goal still exits with 0.
    return 0;
}
