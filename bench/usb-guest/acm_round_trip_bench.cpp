// Runs in the qemu guest (scripts/test-usb-guest --bench): the *IDN? round trip over the
// emulated USB-serial adapter under the kernel's cdc_acm driver, through BenchTalk's VISA
// library (ASRL<tty>::INSTR, viWrite and viRead) against a raw write and read on the same tty,
// in alternating rounds. Prints the medians and a "ratio" line for scripts/bench.
// Usage: acm_round_trip_bench <tty>
#include "acm_tty.h"
#include "all_operations.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kRounds = 21;
constexpr int kQueriesPerRound = 100;
// What the round trip may cost through the library, against the raw calls.
constexpr double kCeiling = 1.05;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The time per query of one round; opening and closing are outside it. False when a query
// failed.
std::optional<double> timeRound(const std::function<bool()>& query)
{
    const auto start = Clock::now();
    for (int i = 0; i < kQueriesPerRound; ++i) {
        if (!query()) {
            return std::nullopt;
        }
    }
    return Micros(Clock::now() - start).count() / kQueriesPerRound;
}

std::optional<double> libraryRound(const AllOperations& visa, ViSession rm,
                                   const std::string& resource)
{
    ViSession session = VI_NULL;
    if (visa.viOpen(rm, resource.c_str(), VI_NO_LOCK, 0, &session) != VI_SUCCESS) {
        return std::nullopt;
    }
    visa.viSetAttribute(session, VI_ATTR_TMO_VALUE, 3000);
    const auto perQuery = timeRound([&] {
        static constexpr char kQuery[] = "*IDN?\n";
        ViUInt32 count = 0;
        char answer[256];
        return visa.viWrite(session, reinterpret_cast<ViConstBuf>(kQuery), sizeof kQuery - 1,
                            &count) == VI_SUCCESS &&
               !viFailed(
                   visa.viRead(session, reinterpret_cast<ViPBuf>(answer), sizeof answer, &count)) &&
               count > 0 && answer[count - 1] == '\n';
    });
    visa.viClose(session);
    return perQuery;
}

std::optional<double> rawRound(const std::string& tty)
{
    std::optional<AcmTty> line = AcmTty::open(tty);
    if (!line) {
        return std::nullopt;
    }
    return timeRound([&] { return !line->query("*IDN?").empty(); });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <tty>\n", argv[0]);
        return 2;
    }
    const std::string tty = argv[1];
    AllOperations visa;
    ViSession rm = VI_NULL;
    if (!visa.load(BENCHTALK_VISA_LIBRARY) || visa.viOpenDefaultRM(&rm) != VI_SUCCESS) {
        std::fprintf(stderr, "acm_round_trip_bench: cannot load %s\n", BENCHTALK_VISA_LIBRARY);
        return 1;
    }
    const std::string resource = "ASRL" + tty + "::INSTR";
    std::vector<double> library;
    std::vector<double> raw;
    for (int round = 0; round < kRounds; ++round) {
        const std::optional<double> ours = libraryRound(visa, rm, resource);
        const std::optional<double> theirs = rawRound(tty);
        if (!ours || !theirs) {
            std::fprintf(stderr, "acm_round_trip_bench: a query failed in round %d\n", round);
            return 1;
        }
        library.push_back(*ours);
        raw.push_back(*theirs);
    }
    visa.viClose(rm);
    const double ratio = median(library) / median(raw);
    std::printf("*IDN? round trip over the USB-serial adapter: library %.0f us, raw write and "
                "read %.0f us (medians of %d alternating rounds of %d)\n",
                median(library), median(raw), kRounds, kQueriesPerRound);
    std::printf("ratio %.3f  USB-serial adapter *IDN? round trip, library / raw write and read on "
                "%s (at most %.2f%s)\n",
                ratio, tty.c_str(), kCeiling, ratio <= kCeiling ? "" : ": ABOVE");
    return 0;
}
