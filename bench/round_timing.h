// The timing the benchmarks that compare runs side by side share: alternating rounds, medians,
// and the ratio lines scripts/bench collects.
#pragma once

#include <functional>
#include <vector>

namespace bench {

double median(std::vector<double> samples);

// The median of each run in microseconds, every run timed once in each of `rounds` rounds.
// Each round starts with another run: what follows a run may find the server or the caches as
// it left them, and drift hits all alike.
std::vector<double> timeAll(int rounds, const std::vector<std::function<void()>>& runs);

void printRatio(double ratio, const char* what);

} // namespace bench
