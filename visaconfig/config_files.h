// Where BenchTalk's VISA configuration lives, read again when a file changed: the system's
// (/etc/benchtalk/visa.conf), then the user's ($XDG_CONFIG_HOME/benchtalk/visa.conf, by
// default ~/.config/benchtalk/visa.conf), which adds to and overrides it. BENCHTALK_VISA_CONFIG,
// when set, names the one file read instead (set empty: none), for tests and trials.
#pragma once

#include "call_log.h"
#include "visa_config.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The files read, in order, as the environment names them now.
std::vector<std::filesystem::path> configurationFiles();

// Safe to call from any thread.
class ConfigurationFiles {
  public:
    // Each ignored line becomes a line of the call log that `log` names.
    explicit ConfigurationFiles(LogVariable log);

    // The configuration as the files say it now. Each file is read again only when it is
    // another file, or its size or time of change differs from the last reading, so an edit
    // applies at the next resource manager without reading on every call.
    std::shared_ptr<const VisaConfiguration> current();

  private:
    struct FileStamp {
        std::filesystem::path path;
        bool exists = false;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type changed{};
        bool operator==(const FileStamp&) const = default;
    };
    static std::vector<FileStamp> stamps();
    void logProblem(const std::filesystem::path& file, const ConfigurationProblem& problem) const;

    LogVariable m_log;
    std::mutex m_mutex;
    std::vector<FileStamp> m_read; // under m_mutex
    std::shared_ptr<const VisaConfiguration> m_configuration;
};
