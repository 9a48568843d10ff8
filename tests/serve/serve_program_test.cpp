// The real benchtalk-serve on the simulated library, in the test's own network namespace,
// reached as a LAN instrument by our own library (each protocol built) and by liblxi's `lxi`
// over VXI-11; stopped by SIGTERM, cleanly.
#include "all_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the server
// inherits the test's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Lines from a pipe, each within a deadline.
class LineReader {
  public:
    // The descriptor is borrowed, not closed here. Text read past the last returned line stays in
    // this reader and is lost with it.
    explicit LineReader(int fd) : m_fd(fd) {}
    std::optional<std::string> next(Clock::time_point deadline)
    {
        for (;;) {
            // The buffer is searched before polling because one read can bring several lines;
            // polling first could time out with a complete line already in hand.
            const std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd watched{m_fd, POLLIN, 0};
            // A deadline past still takes what has come.
            const int wait = static_cast<int>(std::max<long long>(left.count(), 0));
            if (::poll(&watched, 1, wait) != 1) {
                return std::nullopt;
            }
            char chunk[512];
            const ssize_t count = ::read(m_fd, chunk, sizeof chunk);
            // A count of 0 means that the writing side is closed, as when the server has exited. A
            // last line without its newline is dropped.
            if (count <= 0) {
                return std::nullopt;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

  private:
    int m_fd;
    std::string m_buffer;
};

// benchtalk-serve running until stop(); its mapping and its log read as it writes them.
class Server {
  public:
    // Starts the program with its standard output and error on two pipes. It returns without
    // waiting for the server to be ready; waitUntilServing() does that.
    explicit Server(const std::vector<std::string>& options)
    {
        int out[2];
        int err[2];
        // All four pipe ends close on exec. The copies made by the dup2 actions do not carry that
        // flag, so the server keeps just its descriptors 1 and 2.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> arguments{BENCHTALK_SERVE_PROGRAM};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // The pointers refer to the strings' own storage, so they are taken after the vector is
        // complete; a later insertion could move the strings and leave them dangling.
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(
            ::posix_spawn(&m_pid, BENCHTALK_SERVE_PROGRAM, &actions, nullptr, argv.data(), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // Only the read ends are kept. Had the parent's write ends stayed open, the pipes would
        // not report their end when the server dies, and a reader would wait out its whole
        // deadline.
        m_out = out[0];
        m_err = err[0];
    }
    ~Server()
    {
        // Reached with a live process when a test ended early or stop() gave up. After a
        // successful stop() the pid is -1, which must not get to kill(): there it means every
        // process the caller may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // Device name ("hislip0") to resource name, from the lines printed at start, until the log
    // says `ready` for every protocol named.
    std::map<std::string, std::string> waitUntilServing(const std::vector<std::string>& ready)
    {
        // One deadline covers all the lines together, so a server that logs steadily without
        // getting ready still fails after ten seconds.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        std::size_t seen = 0;
        // The reader lives for this call alone, so m_log holds the lines up to the last awaited
        // one, and nothing written later, such as during shutdown.
        LineReader log(m_err);
        while (seen < ready.size()) {
            const std::optional<std::string> line = log.next(deadline);
            if (!line) {
                ADD_FAILURE() << "benchtalk-serve did not say it serves " << ready[seen];
                break;
            }
            m_log += *line + "\n";
            for (const std::string& protocol : ready) {
                // rfind from position 0 is a prefix test: "HiSLIP served on port 4880" counts, a
                // line with those words further in does not.
                if (line->rfind(protocol + " served on port", 0) == 0) {
                    ++seen;
                }
            }
        }
        // The mapping is printed before any server starts, so it is all there by now.
        std::map<std::string, std::string> mapping;
        LineReader out(m_out);
        // A deadline of now means no waiting: the loop takes the lines already in the pipe and
        // ends when it is empty.
        while (const std::optional<std::string> line = out.next(Clock::now())) {
            std::istringstream fields(*line);
            std::string hislip, vxi11, resource;
            // Splits at white space. A line "hislip0 inst0 X" gives two entries, both leading to
            // X, so either protocol's name finds the resource.
            fields >> hislip >> vxi11 >> resource;
            mapping[hislip] = resource;
            mapping[vxi11] = resource;
        }
        return mapping;
    }

    // The exit status after SIGTERM, within a few seconds; -1 when it did not exit.
    int stop()
    {
        ::kill(m_pid, SIGTERM);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Polling with WNOHANG lets a server that ignores SIGTERM end in -1 instead of a hang; the
        // destructor then kills it.
        while (Clock::now() < deadline) {
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                // The process has been reaped, so its number may be reused. Forgetting it keeps
                // the destructor from signalling a stranger.
                m_pid = -1;
                // Death by a signal is reported as in a shell: a server that SIGTERM (15) simply
                // kills gives 143, so a result of 0 needs a proper exit.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10'000);
        }
        return -1;
    }
    const std::string& log() const { return m_log; }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_log;
};

// Opens, asks and closes anew on each call. A failure comes back as text, "(status N)", so it
// shows up in the caller's comparison without a check of its own.
std::string query(const AllOperations& visa, const std::string& resource, const char* command)
{
    ViSession rm = VI_NULL;
    if (visa.viOpenDefaultRM(&rm) != VI_SUCCESS) {
        return "(no resource manager)";
    }
    ViSession session = VI_NULL;
    std::string answer;
    ViStatus status = visa.viOpen(rm, resource.c_str(), VI_NULL, 2000, &session);
    // VISA errors are negative and warnings positive, so a call that ends with a warning still
    // counts as a success here.
    if (status >= VI_SUCCESS) {
        visa.viSetAttribute(session, VI_ATTR_TMO_VALUE, 5000);
        ViUInt32 count = 0;
        const std::string line = std::string(command) + "\n";
        status = visa.viWrite(session, reinterpret_cast<ViConstBuf>(line.data()),
                              static_cast<ViUInt32>(line.size()), &count);
        unsigned char buffer[1024];
        if (status >= VI_SUCCESS) {
            // The count is reused: it held the bytes written and now holds the bytes read, which
            // set the answer's length as the buffer is not zero-terminated.
            status = visa.viRead(session, buffer, sizeof buffer, &count);
        }
        if (status >= VI_SUCCESS) {
            answer.assign(reinterpret_cast<char*>(buffer), count);
        }
        visa.viClose(session);
    }
    visa.viClose(rm);
    return status >= VI_SUCCESS ? answer : "(status " + std::to_string(status) + ")";
}

// Answers are compared without their line ends, so a terminator passed on by one path and dropped
// by another makes no difference.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

TEST(ServeProgramTest, ServesTheSimulatedInstrumentsToOurLibraryAndToLxi)
{
    std::vector<std::string> protocols;
#ifdef BENCHTALK_SERVE_HISLIP
    protocols.push_back("HiSLIP");
#endif
#ifdef BENCHTALK_SERVE_VXI11
    protocols.push_back("VXI-11");
#endif
    if (protocols.empty()) {
        GTEST_SKIP() << "no protocol's server is built";
    }
    char devices[] = "/tmp/benchtalk-serve-devices-XXXXXX";
    ASSERT_NE(::mkdtemp(devices), nullptr);
    const std::string devicesFile = std::string(devices) + "/devices";

    AllOperations simulated;
    ASSERT_TRUE(simulated.load(BENCHTALK_SIMULATED_LIBRARY)) << dlerror();
    AllOperations ours;
    ASSERT_TRUE(ours.load(BENCHTALK_VISA_LIBRARY)) << dlerror();

    // /dev/null as the configuration keeps files on this machine from having a say, and a devices
    // file in a fresh folder makes the numbering start at 0.
    Server server({"--library", BENCHTALK_SIMULATED_LIBRARY, "--config", "/dev/null",
                   "--devices-file", devicesFile, "--no-mdns"});
    const std::map<std::string, std::string> mapping = server.waitUntilServing(protocols);
    // Checked first because at() below throws for a name that is absent.
    ASSERT_TRUE(mapping.count("hislip0") && mapping.count("inst1")) << server.log();
    // The same answers as the library gives on this machine, for two instruments.
    const std::string first = trimmed(query(simulated, mapping.at("hislip0"), "*IDN?"));
    const std::string second = trimmed(query(simulated, mapping.at("inst1"), "*IDN?"));
    // If both instruments answered alike, reaching the wrong one would go unnoticed in the rows
    // below.
    ASSERT_NE(first, second);

    struct Client {
        const char* protocol;
        std::string resource;
        std::string expected;
    };
    // Beyond the two protocols, the rows cover a bracketed IPv6 host and a device name in
    // capitals, which must reach the same instrument as inst1.
    const Client clients[] = {
        {"HiSLIP", "TCPIP::127.0.0.1::hislip0::INSTR", first},
        {"HiSLIP", "TCPIP::[::1]::hislip1::INSTR", second},
        {"VXI-11", "TCPIP::127.0.0.1::inst0::INSTR", first},
        {"VXI-11", "TCPIP::127.0.0.1::INST1::INSTR", second},
    };
    for (const Client& client : clients) {
        if (std::find(protocols.begin(), protocols.end(), client.protocol) == protocols.end()) {
            continue;
        }
        EXPECT_EQ(trimmed(query(ours, client.resource, "*IDN?")), client.expected)
            << client.resource;
    }
    // A device name outside the mapping reaches nothing.
    if (protocols.front() == "HiSLIP") {
        EXPECT_THAT(query(ours, "TCPIP::127.0.0.1::hislip99::INSTR", "*IDN?"),
                    testing::StartsWith("(status"));
    }
#ifdef BENCHTALK_SERVE_VXI11
    // The lxi tool is optional: where it is not installed, this part is passed over silently.
    if (::access(BENCHTALK_LXI, X_OK) == 0) {
        // Error output is merged into the answer, so when lxi fails its message appears in the
        // failed comparison.
        FILE* lxi = ::popen(BENCHTALK_LXI " scpi -a 127.0.0.1 -t 5 '*IDN?' 2>&1", "r");
        ASSERT_NE(lxi, nullptr);
        char answer[512] = {};
        const std::size_t count = std::fread(answer, 1, sizeof answer - 1, lxi);
        ::pclose(lxi);
        EXPECT_EQ(trimmed(std::string(answer, count)), first) << "lxi scpi over VXI-11";
    }
#endif
    EXPECT_EQ(server.stop(), 0) << server.log();
    ::unlink(devicesFile.c_str());
    ::rmdir(devices);
}

TEST(ServeProgramTest, AnyFreeHislipPortIsLoggedAsBound)
{
#ifndef BENCHTALK_SERVE_HISLIP
    GTEST_SKIP() << "the HiSLIP server is not built";
#endif
    char devices[] = "/tmp/benchtalk-serve-devices-XXXXXX";
    ASSERT_NE(::mkdtemp(devices), nullptr);
    const std::string devicesFile = std::string(devices) + "/devices";
    AllOperations ours;
    ASSERT_TRUE(ours.load(BENCHTALK_VISA_LIBRARY)) << dlerror();

    Server server({"--library", BENCHTALK_SIMULATED_LIBRARY, "--config", "/dev/null",
                   "--devices-file", devicesFile, "--no-mdns", "--hislip-port", "0"});
    // The mapping returned is not needed; the call waits for the server and fills the log that is
    // searched next.
    server.waitUntilServing({"HiSLIP"});
    const std::string said = "HiSLIP served on port ";
    const std::size_t at = server.log().find(said);
    ASSERT_NE(at, std::string::npos) << server.log();
    // atoi reads the digits after the phrase and yields 0 if there are none. The next check
    // therefore refuses both a missing number and the requested 0 logged in place of the bound
    // port.
    const int port = std::atoi(server.log().c_str() + at + said.size());
    ASSERT_GT(port, 0) << server.log();
    // The port follows the device name after a comma, as in "hislip0,40001". An answer from there
    // shows that the logged port is the one really served.
    EXPECT_THAT(
        query(ours, "TCPIP::127.0.0.1::hislip0," + std::to_string(port) + "::INSTR", "*IDN?"),
        testing::StartsWith("Brightbench Labs,"));
    EXPECT_EQ(server.stop(), 0) << server.log();
    ::unlink(devicesFile.c_str());
    ::rmdir(devices);
}

} // namespace
