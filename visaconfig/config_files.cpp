/*
 * Finds the configuration files, merges them into one object and keeps that object until a file's
 * stamp changes. Each request looks at the environment and the file system anew, then compares the
 * stamps with those of the last reading under the mutex. When they differ, the files are parsed in
 * list order into a fresh object, so later files build on earlier ones. Callers that still hold
 * the previous object keep it unchanged.
 */
#include "config_files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

// Larger than any configuration a person writes; what lies beyond is not read.
constexpr std::streamsize kLargestFile = 1 << 20;

std::filesystem::path userConfigurationFolder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG rule: a relative value is ignored.
    if (xdg != nullptr && *xdg == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
        return std::filesystem::path(home) / ".config";
    }
    return {};
}

} // namespace

std::vector<std::filesystem::path> configurationFiles()
{
    if (const char* chosen = std::getenv("BENCHTALK_VISA_CONFIG"); chosen != nullptr) {
        if (*chosen == '\0') {
            return {};
        }
        return {chosen};
    }
    std::vector<std::filesystem::path> files{"/etc/benchtalk/visa.conf"};
    if (const std::filesystem::path folder = userConfigurationFolder(); !folder.empty()) {
        files.push_back(folder / "benchtalk" / "visa.conf");
    }
    return files;
}

// The configuration is an empty object rather than null because, with no files named, the first
// stamps already equal the empty m_read and current() returns this pointer without reading.
ConfigurationFiles::ConfigurationFiles(LogVariable log)
    : m_log(log), m_configuration(std::make_shared<const VisaConfiguration>())
{
}

std::vector<ConfigurationFiles::FileStamp> ConfigurationFiles::stamps()
{
    std::vector<FileStamp> all;
    for (std::filesystem::path& path : configurationFiles()) {
        FileStamp stamp;
        std::error_code error;
        // The error_code overloads do not throw; a path that cannot be examined counts as not
        // existing.
        stamp.exists = std::filesystem::is_regular_file(path, error);
        if (stamp.exists) {
            stamp.size = std::filesystem::file_size(path, error);
            stamp.changed = std::filesystem::last_write_time(path, error);
        }
        stamp.path = std::move(path);
        all.push_back(std::move(stamp));
    }
    return all;
}

std::shared_ptr<const VisaConfiguration> ConfigurationFiles::current()
{
    // Taken before the files are read: an edit that lands during the reading then differs from the
    // stored stamps and causes another reading. Stamps taken afterwards could hide it.
    std::vector<FileStamp> now = stamps();
    const std::lock_guard<std::mutex> held(m_mutex);
    if (now == m_read) {
        return m_configuration;
    }
    auto configuration = std::make_shared<VisaConfiguration>();
    for (const FileStamp& file : now) {
        if (!file.exists) {
            continue; // no file is the usual case: nothing configured
        }
        std::ifstream in(file.path, std::ios::binary);
        std::string text(static_cast<std::size_t>(kLargestFile), '\0');
        in.read(text.data(), kLargestFile);
        // A file shorter than the buffer ends with both eof and fail set, which is the normal
        // case. Failure without eof, as after a failed open, is the problem.
        if (in.bad() || (in.fail() && !in.eof())) {
            logProblem(file.path, {0, {}, "cannot be read"});
            continue;
        }
        text.resize(static_cast<std::size_t>(in.gcount()));
        std::vector<ConfigurationProblem> problems;
        readConfiguration(text, *configuration, problems);
        for (const ConfigurationProblem& problem : problems) {
            logProblem(file.path, problem);
        }
    }
    m_read = std::move(now);
    m_configuration = std::move(configuration);
    return m_configuration;
}

void ConfigurationFiles::logProblem(const std::filesystem::path& file,
                                    const ConfigurationProblem& problem) const
{
    CallLogLine(m_log, "configuration")
        .word("file", file.string())
        .number("line", problem.line)
        .word("reason", problem.reason)
        .hex("data", problem.text)
        .write(VI_WARN_CONFIG_NLOADED);
}
