// benchtalk-serve run in the guest as a bench runs it: started, watched until each protocol is
// served, stopped by SIGTERM. Its standard output (the mapping) and its log are one stream, read
// as they come, so the server never waits on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ServedProgram {
  public:
    ServedProgram(const std::string& program, const std::vector<std::string>& options);
    ~ServedProgram(); // kills the server if it still runs
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    bool started() const { return m_pid > 0; }
    // True once the log says "<protocol> served on port" for each protocol named.
    bool waitUntilServing(const std::vector<std::string>& protocols,
                          std::chrono::milliseconds limit);
    // The mapping line's device number of the resource whose name contains `part`.
    std::optional<unsigned> deviceNumberOf(const std::string& part) const;
    // SIGTERM, then the exit status once its output has closed; -1 when it had not within the
    // limit (then it is killed).
    int stop(std::chrono::milliseconds limit);
    std::string output() const;

  private:
    void readOutput();

    pid_t m_pid = -1;
    int m_output = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
    bool m_closed = false;
    std::thread m_reader;
};
