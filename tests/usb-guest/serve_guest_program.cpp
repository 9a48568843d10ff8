/*
 * Starts the server as a child whose output and log go into one pipe, and follows it from a reader
 * thread. That thread appends to m_text under m_mutex and signals m_changed, on which
 * waitUntilServing and stop wait. The end of the pipe is taken as the end of the server.
 */
#include "serve_guest_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

ServedProgram::ServedProgram(const std::string& program, const std::vector<std::string>& options)
{
    int pipe[2];
    // Close-on-exec leaves the child only the two copies made by dup2, so the pipe ends when they
    // close. On failure no thread starts and m_pid stays -1.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, which must therefore be complete by now and
    // outlive the spawn.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
    }
    // The parent's write end is closed next; while it was open, the reader would never see the
    // end. After a failed spawn the reader ends at once.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    m_output = pipe[0];
    m_reader = std::thread([this] { readOutput(); });
}

// The order matters: the kill lets the reader's blocking read end, the join waits for it, and only
// then may its descriptor be closed.
ServedProgram::~ServedProgram()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) {
        m_reader.join(); // the pipe closed with the server
    }
    ::close(m_output);
}

void ServedProgram::readOutput()
{
    char chunk[1024];
    for (;;) {
        // Read without the lock, so that others can get at the text while this blocks.
        const ssize_t count = ::read(m_output, chunk, sizeof chunk);
        const std::lock_guard lock(m_mutex);
        if (count <= 0) {
            m_closed = true;
            m_changed.notify_all();
            return;
        }
        m_text.append(chunk, static_cast<std::size_t>(count));
        m_changed.notify_all();
    }
}

bool ServedProgram::waitUntilServing(const std::vector<std::string>& protocols,
                                     std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate also turns true when the output closes, to end the wait early; the test after
    // it makes that case false.
    return m_changed.wait_for(lock, limit, [&] {
        for (const std::string& protocol : protocols) {
            if (m_text.find(protocol + " served on port") == std::string::npos) {
                return m_closed; // a server that ended will never say it
            }
        }
        return true;
    }) && !m_closed;
}

std::optional<unsigned> ServedProgram::deviceNumberOf(const std::string& part) const
{
    std::istringstream lines(output());
    std::string line;
    while (std::getline(lines, line)) {
        // "hislip0 inst0  USB0::0x1209::0x0001::GT-0001::INSTR"
        if (line.rfind("hislip", 0) == 0 && line.find(part) != std::string::npos) {
            // stoul stops at the space: "hislip12 inst12" gives 12.
            return static_cast<unsigned>(std::stoul(line.substr(6)));
        }
    }
    return std::nullopt;
}

int ServedProgram::stop(std::chrono::milliseconds limit)
{
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, SIGTERM);
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [this] { return m_closed; })) {
            return -1; // the destructor kills it
        }
    }
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) {
        return -1;
    }
    // Already reaped, so neither the destructor nor a second stop may signal this number again.
    m_pid = -1;
    // Death by a signal gives 128 plus its number: 143 for SIGTERM.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServedProgram::output() const
{
    const std::lock_guard lock(m_mutex);
    return m_text;
}
