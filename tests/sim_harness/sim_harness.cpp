/*
 * Gives a test its own temporary folder and steers the simulated library through two process-wide
 * environment variables, one naming the configuration file and one the call log. Constructing a
 * harness sets the log variable and clears the configuration one; configure() then writes a new
 * file and points the variable at it. The log is read from disk and parsed afresh on each request,
 * so calls() shows what has been written so far. With two harnesses alive at once, the later one
 * takes over both variables.
 */
#include "sim_harness.h"

#include "call_log.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <process.h>
#define BENCHTALK_PID _getpid()
#else
#include <unistd.h>
#define BENCHTALK_PID ::getpid()
#endif

namespace {

constexpr const char* kConfigVariable = "BENCHTALK_SIM_CONFIG";
constexpr const char* kLogVariable = "BENCHTALK_SIM_LOG";

std::string safeName(std::string name)
{
    for (char& c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        c = plain ? c : '_';
    }
    return name;
}

SimCall parseLine(const std::string& line)
{
    SimCall call;
    // Fields split at the first '=', so a value may hold further ones; "data=" gives an empty
    // value, and a word without '=' becomes a key with an empty value.
    call.line = line;
    std::istringstream words(line);
    words >> call.operation;
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        call.fields[word.substr(0, equals)] =
            equals == std::string::npos ? std::string() : word.substr(equals + 1);
    }
    return call;
}

} // namespace

void setEnvironment(const char* name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnvironment(const char* name)
{
#if defined(_WIN32)
    _putenv_s(name, ""); // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
{
    // The optional tells a variable that was set but empty from one that was not set at all.
    if (const char* former = std::getenv(name)) {
        m_former = former;
    }
    setEnvironment(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_former) {
        setEnvironment(m_name, *m_former);
    } else {
        unsetEnvironment(m_name);
    }
}

std::string SimCall::field(const std::string& key) const
{
    const auto found = fields.find(key);
    return found == fields.end() ? std::string("<missing>") : found->second;
}

bool SimCall::has(const std::string& word) const
{
    // The added spaces make whole words match, even the first and last: "vi=40" is not found in
    // "vi=4097".
    return (" " + line + " ").find(" " + word + " ") != std::string::npos;
}

SimHarness::SimHarness(const std::string& name)
{
    static std::atomic<int> harnesses{0};
    m_folder = std::filesystem::temp_directory_path() /
               ("benchtalk-" + safeName(name) + "-" + std::to_string(BENCHTALK_PID) + "-" +
                std::to_string(++harnesses));
    // A former process with the same id may have left a folder of this name behind.
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directories(m_folder);
    m_log = m_folder / "calls.log";
    setEnvironment(kLogVariable, m_log.string());
    unsetEnvironment(kConfigVariable);
}

SimHarness::~SimHarness()
{
    unsetEnvironment(kLogVariable);
    unsetEnvironment(kConfigVariable);
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::filesystem::path SimHarness::configure(const std::string& text)
{
    const auto path = m_folder / ("sim" + std::to_string(++m_configs) + ".conf");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable names it.
    std::ofstream(path, std::ios::binary) << text;
    setEnvironment(kConfigVariable, path.string());
    return path;
}

void SimHarness::useBuiltInInstruments()
{
    unsetEnvironment(kConfigVariable);
}

std::vector<std::string> SimHarness::logLines() const
{
    std::vector<std::string> lines;
    std::ifstream log(m_log, std::ios::binary);
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<SimCall> SimHarness::calls() const
{
    std::vector<SimCall> parsed;
    for (const std::string& line : logLines()) {
        parsed.push_back(parseLine(line));
    }
    return parsed;
}

std::vector<SimCall> SimHarness::calls(const std::string& operation) const
{
    std::vector<SimCall> matching;
    for (SimCall& call : calls()) {
        if (call.operation == operation) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

std::string SimHarness::hex(std::string_view bytes)
{
    return hexBytes(bytes); // the log's own encoding
}

std::string SimHarness::fromHex(std::string_view digits)
{
    // Setting bit 0x20 folds case: 'B' becomes 'b', which gives 11.
    const auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string bytes;
    // An odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(value(digits[i]) << 4 | value(digits[i + 1])));
    }
    return bytes;
}
