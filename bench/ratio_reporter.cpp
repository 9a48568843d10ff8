/*
 * Passes finished runs on to the console table, then keeps one typical result per benchmark name
 * for lookups after the run. A lookup of a name or counter that was not kept gives nullopt, not
 * zero.
 */
#include "ratio_reporter.h"

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // With ten repetitions just the median aggregate passes; the mean and the single runs do
        // not.
        const bool typical = run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median"
                                                               : run.repetitions <= 1;
        if (run.error_occurred || !typical) {
            continue;
        }
        // Built from parts, since the full name can also carry pieces such as iterations:200,
        // which lookups do not give.
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) {
            name += "/" + run.run_name.args;
        }
        Typical& kept = m_results[name];
        // Dividing by the unit's multiplier gives seconds: 640 us / 1e6 is 0.00064 s, stored as
        // 640,000 ns.
        kept.timePerIteration = std::chrono::duration<double>(
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
        for (const auto& [counterName, value] : run.counters) {
            kept.counters[counterName] = value.value;
        }
    }
}

std::optional<std::chrono::duration<double, std::nano>>
RatioReporter::timePerIteration(const std::string& name) const
{
    const auto found = m_results.find(name);
    if (found == m_results.end()) {
        return std::nullopt;
    }
    return found->second.timePerIteration;
}

std::optional<double> RatioReporter::counter(const std::string& name,
                                             const std::string& counterName) const
{
    const auto found = m_results.find(name);
    if (found == m_results.end()) {
        return std::nullopt;
    }
    const auto value = found->second.counters.find(counterName);
    if (value == found->second.counters.end()) {
        return std::nullopt;
    }
    return value->second;
}
