// Which file BenchTalk's VISA library writes its call log to: BENCHTALK_VISA_LOG, else the
// former BENCHTALK_USBTMC_LOG, so that a setting made for an older release still works.
#include "library_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A file that cannot be opened gives an empty string, because reading from the failed stream ends
// at once. A log that was never written therefore looks the same as an empty one, and both fail
// the prefix checks below.
std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VisaLibraryLog, TheNewVariableFirstThenTheFormerOne)
{
    const std::filesystem::path folder = testing::TempDir();
    const std::filesystem::path visaLog = folder / "visa-library-visa.log";
    const std::filesystem::path usbtmcLog = folder / "visa-library-usbtmc.log";
    const struct {
        const char* what;
        const char* visa; // nullptr: unset; "" set but empty
        const char* usbtmc;
        bool inVisaLog;
        bool inUsbtmcLog;
    } rows[] = {
        {"both set: the new one", "visa", "usbtmc", true, false},
        {"only the former one", nullptr, "usbtmc", false, true},
        {"only the new one", "visa", nullptr, true, false},
        {"the new one set empty: no log", "", "usbtmc", false, false},
        {"neither: no log", nullptr, nullptr, false, false},
    };
    const VisaFunctions& visa = libraryVisaFunctions();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Both files go before each row. Without this, the log written by the first row would
        // still be there for the second, which expects none.
        std::filesystem::remove(visaLog);
        std::filesystem::remove(usbtmcLog);
        const auto set = [](const char* variable, const char* value,
                            const std::filesystem::path& file) {
            if (value == nullptr) {
                unsetenv(variable);
            } else {
                // The table's text only says whether a value is wanted: any non-empty one becomes
                // the real path. The final 1 overwrites what the row before left in the variable.
                setenv(variable, *value != '\0' ? file.c_str() : "", 1);
            }
        };
        set("BENCHTALK_VISA_LOG", row.visa, visaLog);
        set("BENCHTALK_USBTMC_LOG", row.usbtmc, usbtmcLog);
        ViSession rm = VI_NULL;
        // The variables must be in place before this call, since the test looks for this call's
        // own line at the start of the log.
        ASSERT_EQ(visa.viOpenDefaultRM(&rm), VI_SUCCESS);
        visa.viClose(rm);
        EXPECT_EQ(contents(visaLog).starts_with("viOpenDefaultRM "), row.inVisaLog);
        EXPECT_EQ(contents(usbtmcLog).starts_with("viOpenDefaultRM "), row.inUsbtmcLog);
    }
    // The environment belongs to the whole process, so tests run later would otherwise inherit the
    // last settings.
    unsetenv("BENCHTALK_VISA_LOG");
    unsetenv("BENCHTALK_USBTMC_LOG");
}

} // namespace
