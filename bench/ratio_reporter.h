// The console table, plus each benchmark's typical results kept for the ratios printed after it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // The median over repetitions (the one run without them) of "name" or "name/arg".
    std::optional<std::chrono::duration<double, std::nano>>
    timePerIteration(const std::string& name) const;
    std::optional<double> counter(const std::string& name, const std::string& counterName) const;

  private:
    struct Typical {
        std::chrono::duration<double, std::nano> timePerIteration;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Typical> m_results;
};
