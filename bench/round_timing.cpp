/*
 * Times competing runs in rotating order and reduces each one's samples to a median, which a few
 * slow rounds barely move.
 */
#include "round_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace bench {

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    // Needs at least one sample; an even count gives the upper middle one, index 2 of 4.
    return samples[samples.size() / 2];
}

std::vector<double> timeAll(int rounds, const std::vector<std::function<void()>>& runs)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> times(runs.size());
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t k = 0; k < runs.size(); ++k) {
            // With three runs, round 1 goes 1, 2, 0. Samples are filed under r, so the medians
            // keep the order of `runs`.
            const std::size_t r = (k + static_cast<std::size_t>(i)) % runs.size();
            const auto start = Clock::now();
            runs[r]();
            times[r].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::vector<double> medians;
    for (auto& samples : times) {
        medians.push_back(median(std::move(samples)));
    }
    return medians;
}

void printRatio(double ratio, const char* what)
{
    std::printf("ratio %.3f  %s\n", ratio, what);
}

} // namespace bench
