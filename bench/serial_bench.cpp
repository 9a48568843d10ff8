// The serial transport against the bare tty it stands on, in one run: *IDN? through BenchTalk's
// VISA library over a pty / the same write and read made raw on the same pty (goal <= 1.05),
// and a 1 MiB answer read through the library / a raw read loop (goal >= 0.9 of its speed).
// Both sides talk to the same emulated instrument, in alternating rounds, so a busy machine
// slows them alike; each ratio is of the medians.
#include "all_operations.h"
#include "pty_instrument.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRounds = 41;
constexpr int kQueriesPerRound = 100;
constexpr std::size_t kBlock = 1u << 20;

// The answer to "BLOCK? n": its header, n bytes and a line feed.
std::size_t blockAnswerSize(std::size_t n)
{
    return 2 + std::to_string(n).size() + n + 1;
}

bool rawWrite(int descriptor, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + sent, bytes.size() - sent);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        pollfd wait{descriptor, POLLOUT, 0};
        if (::poll(&wait, 1, 2000) <= 0) {
            return false;
        }
    }
    return true;
}

// Reads until `count` bytes came, or up to a line feed when `toLineFeed`.
std::size_t rawRead(int descriptor, char* into, std::size_t count, bool toLineFeed)
{
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(descriptor, into + got, count - got);
        if (n > 0) {
            const std::size_t before = got;
            got += static_cast<std::size_t>(n);
            if (toLineFeed && std::find(into + before, into + got, '\n') != into + got) {
                return got;
            }
            continue;
        }
        pollfd wait{descriptor, POLLIN, 0};
        if (::poll(&wait, 1, 2000) <= 0) {
            break;
        }
    }
    return got;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printRatio(double ratio, const char* what)
{
    std::printf("ratio %.3f  %s\n", ratio, what);
}

} // namespace

int main()
{
    AllOperations visa;
    if (!visa.load(BENCHTALK_VISA_LIBRARY)) {
        std::fprintf(stderr, "serial_bench: %s\n", dlerror());
        return 1;
    }
    PtyInstrument instrument;
    const int raw = ::open(instrument.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ViSession rm = VI_NULL;
    ViSession session = VI_NULL;
    if (raw < 0 || visa.viOpenDefaultRM(&rm) != VI_SUCCESS ||
        visa.viOpen(rm, instrument.resourceName().c_str(), VI_NO_LOCK, 0, &session) != VI_SUCCESS) {
        std::fprintf(stderr, "serial_bench: cannot open %s\n", instrument.path().c_str());
        return 1;
    }
    visa.viSetAttribute(session, VI_ATTR_TMO_VALUE, 5000);

    std::vector<char> buffer(blockAnswerSize(kBlock));
    const std::string query = "*IDN?\n";
    const auto libraryQueries = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kQueriesPerRound; ++i) {
            ViUInt32 count = 0;
            visa.viWrite(session, reinterpret_cast<ViConstBuf>(query.data()),
                         static_cast<ViUInt32>(query.size()), &count);
            visa.viRead(session, reinterpret_cast<ViPBuf>(buffer.data()), 256, &count);
        }
        return Seconds(Clock::now() - start).count();
    };
    const auto rawQueries = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kQueriesPerRound; ++i) {
            rawWrite(raw, query);
            rawRead(raw, buffer.data(), 256, true);
        }
        return Seconds(Clock::now() - start).count();
    };
    const std::string blockQuery = "BLOCK? " + std::to_string(kBlock) + "\n";
    const auto libraryBlock = [&] {
        // The whole answer by its count: END_IN none, as a binary transfer is read.
        visa.viSetAttribute(session, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
        const auto start = Clock::now();
        ViUInt32 count = 0;
        visa.viWrite(session, reinterpret_cast<ViConstBuf>(blockQuery.data()),
                     static_cast<ViUInt32>(blockQuery.size()), &count);
        visa.viRead(session, reinterpret_cast<ViPBuf>(buffer.data()),
                    static_cast<ViUInt32>(buffer.size()), &count);
        const double seconds = Seconds(Clock::now() - start).count();
        visa.viSetAttribute(session, VI_ATTR_ASRL_END_IN, VI_ASRL_END_TERMCHAR);
        return count == buffer.size() ? seconds : -1.0;
    };
    const auto rawBlock = [&] {
        const auto start = Clock::now();
        rawWrite(raw, blockQuery);
        const std::size_t got = rawRead(raw, buffer.data(), buffer.size(), false);
        const double seconds = Seconds(Clock::now() - start).count();
        return got == buffer.size() ? seconds : -1.0;
    };

    std::vector<double> ourQueries, rawQueryTimes, ourBlocks, rawBlocks;
    libraryQueries(); // warm both roads
    rawQueries();
    for (int round = 0; round < kRounds; ++round) {
        ourQueries.push_back(libraryQueries());
        rawQueryTimes.push_back(rawQueries());
        ourBlocks.push_back(libraryBlock());
        rawBlocks.push_back(rawBlock());
    }
    if (*std::min_element(ourBlocks.begin(), ourBlocks.end()) < 0 ||
        *std::min_element(rawBlocks.begin(), rawBlocks.end()) < 0) {
        std::fprintf(stderr, "serial_bench: a block read came short\n");
        return 1;
    }
    const double ourQuery = median(ourQueries) / kQueriesPerRound;
    const double rawQuery = median(rawQueryTimes) / kQueriesPerRound;
    const double ourRate = kBlock / median(ourBlocks);
    const double rawRate = kBlock / median(rawBlocks);
    std::printf("serial *IDN?: library %.1f us, raw %.1f us; 1 MiB: library %.1f MB/s, raw %.1f "
                "MB/s\n",
                ourQuery * 1e6, rawQuery * 1e6, ourRate / 1e6, rawRate / 1e6);
    printRatio(ourQuery / rawQuery,
               "serial *IDN? over a pty through the library / a raw write + read on the same pty "
               "(goal <= 1.05)");
    printRatio(ourRate / rawRate,
               "serial 1 MiB read through the library / a raw read loop on the same pty, speed "
               "(goal >= 0.9)");
    visa.viClose(rm);
    ::close(raw);
    return 0;
}
