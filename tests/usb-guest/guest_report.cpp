/*
 * Prints each check under the context last set and counts it in file-wide totals.
 */
#include "guest_report.h"

#include <cstdio>

namespace {

int checks = 0;
int failures = 0;
std::string checkContext;

} // namespace

void setCheckContext(const std::string& context)
{
    checkContext = context;
}

void check(const std::string& name, bool passed, const std::string& detail)
{
    ++checks;
    failures += passed ? 0 : 1;
    std::printf("GUEST-CHECK %s: %s: %s%s%s\n", checkContext.c_str(), name.c_str(),
                passed ? "PASS" : "FAIL", detail.empty() ? "" : " ", detail.c_str());
    // Stdout into a pipe or file is fully buffered, so without this a crash or hang would hold
    // back lines already printed.
    std::fflush(stdout);
}

std::string shownText(const std::string& text)
{
    constexpr std::size_t kShown = 60;
    std::string shown = "\"";
    for (const char c : text.substr(0, kShown)) {
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    // The count is the length before shortening and escaping: 61 characters give the first 60,
    // then ..." (61), while 60 are shown whole.
    return shown + (text.size() > kShown ? "...\" (" + std::to_string(text.size()) + ")" : "\"");
}

std::string milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
           " ms";
}

int checksRun()
{
    return checks;
}

int checksFailed()
{
    return failures;
}
