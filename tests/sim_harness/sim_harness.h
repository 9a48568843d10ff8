// The simulated VISA library as any test meets it, in plain C++: a folder of the test's own
// for the configuration the library reads and the call log it writes, and that log parsed.
// The GoogleTest fixture, the Qt Test bench and the Windows tests wrap it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One call-log line: "viOpen vi=4097 data=55... out=4098 status=VI_SUCCESS".
struct SimCall {
    std::string operation;
    std::map<std::string, std::string> fields;
    std::string line; // the whole line, as written

    // The field's value, or "<missing>".
    std::string field(const std::string& key) const;
    // Whether the line holds this whole "key=value" word.
    bool has(const std::string& word) const;
};

class SimHarness {
  public:
    // Points the library's log into a fresh folder and at its built-in instruments.
    explicit SimHarness(const std::string& name = "sim");
    ~SimHarness();
    SimHarness(const SimHarness&) = delete;
    SimHarness& operator=(const SimHarness&) = delete;

    // Writes a configuration, read at the next viOpenDefaultRM; its path.
    std::filesystem::path configure(const std::string& text);
    // Back to the built-in instruments.
    void useBuiltInInstruments();

    std::vector<std::string> logLines() const;
    std::vector<SimCall> calls() const;
    std::vector<SimCall> calls(const std::string& operation) const;

    const std::filesystem::path& folder() const { return m_folder; }

    // Bytes as the log writes them: two lower-case hex digits each.
    static std::string hex(std::string_view bytes);
    static std::string fromHex(std::string_view digits);

  private:
    std::filesystem::path m_folder;
    std::filesystem::path m_log;
    int m_configs = 0;
};

// The process environment, the same way on every platform.
void setEnvironment(const char* name, const std::string& value);
void unsetEnvironment(const char* name);

// A variable set for one scope; what the process had before (or nothing) is put back after,
// so a run that set it for every test (the USB guest's call log) keeps it for the rest.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* m_name;
    std::optional<std::string> m_former;
};
