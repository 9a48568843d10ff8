#include "sim_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

std::string LoggedCall::field(const std::string& key) const
{
    const auto found = fields.find(key);
    return found == fields.end() ? std::string("<missing>") : found->second;
}

void SimulatedVisaTest::SetUp()
{
    m_loaded = loadVisaLibrary();
    ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
    m_library = m_loaded.library.get();

    static int testNumber = 0;
    m_folder =
        std::filesystem::temp_directory_path() /
        ("benchtalk-test-" + std::to_string(::getpid()) + "-" + std::to_string(++testNumber));
    std::filesystem::create_directories(m_folder);
    m_log = m_folder / "calls.log";
    ::setenv("BENCHTALK_SIM_LOG", m_log.c_str(), 1);
    ::unsetenv("BENCHTALK_SIM_CONFIG");
}

void SimulatedVisaTest::TearDown()
{
    ::unsetenv("BENCHTALK_SIM_LOG");
    ::unsetenv("BENCHTALK_SIM_CONFIG");
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

void SimulatedVisaTest::configure(const std::string& text)
{
    const auto path = m_folder / "sim.conf";
    std::ofstream(path) << text;
    ::setenv("BENCHTALK_SIM_CONFIG", path.c_str(), 1);
}

std::vector<LoggedCall> SimulatedVisaTest::loggedCalls() const
{
    std::vector<LoggedCall> calls;
    std::ifstream log(m_log);
    for (std::string line; std::getline(log, line);) {
        std::istringstream words(line);
        LoggedCall call;
        words >> call.operation;
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            call.fields[word.substr(0, equals)] =
                equals == std::string::npos ? std::string() : word.substr(equals + 1);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<LoggedCall> SimulatedVisaTest::loggedCalls(const std::string& operation) const
{
    std::vector<LoggedCall> matching;
    for (auto& call : loggedCalls()) {
        if (call.operation == operation) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

std::string SimulatedVisaTest::hex(const std::string& bytes)
{
    std::string text;
    char digits[3];
    for (const char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        text += digits;
    }
    return text;
}
