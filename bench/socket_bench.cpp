// Raw-socket (SOCKET) sessions on BenchTalk's library against the floor a C client makes of the
// same exchange on the same emulated instrument: an *IDN? round trip (one send, one read) and a
// 16 MiB block read. Both sides take turns in alternating rounds, so a busy machine slows them
// alike; each ratio is the median over trials on fresh connections. Run in a private network
// namespace (scripts/bench does).
#include "all_operations.h"
#include "emulated_instrument.h"
#include "raw_socket_server.h"
#include "visa_extended_api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Each trial opens its own connections, whose server threads the scheduler places anew: a
// block's speed differs by a third between placements, whichever side it is, so one trial's
// ratio says little and the median over the trials says what the code costs.
constexpr int kTrials = 9;
constexpr int kQueries = 1000; // each side's per trial, one at a time in turn
constexpr int kBlocks = 9;     // the same, block by block
constexpr std::size_t kBlockLength = 16u << 20;

// The floor: a blocking TCP socket with TCP_NODELAY, one send and reads until the answer ends.
class CClient {
  public:
    explicit CClient(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }

    // One query up to its line feed.
    std::size_t query(const char* command, char* answer, std::size_t size)
    {
        ::send(m_fd, command, std::strlen(command), MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t part = ::recv(m_fd, answer + got, size - got, 0);
            if (part <= 0) {
                break;
            }
            got += static_cast<std::size_t>(part);
            if (answer[got - 1] == '\n') {
                break;
            }
        }
        return got;
    }
    // Exactly `size` bytes after the command.
    std::size_t block(const char* command, char* into, std::size_t size)
    {
        ::send(m_fd, command, std::strlen(command), MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t part = ::recv(m_fd, into + got, size - got, 0);
            if (part <= 0) {
                break;
            }
            got += static_cast<std::size_t>(part);
        }
        return got;
    }

  private:
    int m_fd = -1;
    bool m_connected = false;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class Step> double timeRound(int times, Step step)
{
    const auto started = Clock::now();
    for (int i = 0; i < times; ++i) {
        step();
    }
    return Seconds(Clock::now() - started).count() / times;
}

struct Trial {
    double queryOurs = 0; // seconds, medians
    double queryFloor = 0;
    double blockOurs = 0;
    double blockFloor = 0;
};

// Both sides in alternating turns, the order swapped each time, so that neither always goes
// first and a busy moment slows both; the medians leave out the preempted turns.
template <class Ours, class Floor>
void alternate(int turns, Ours ours, Floor floor, double& oursMedian, double& floorMedian)
{
    std::vector<double> oursTimes, floorTimes;
    for (int turn = 0; turn < turns; ++turn) {
        if (turn % 2 == 0) {
            oursTimes.push_back(timeRound(1, ours));
            floorTimes.push_back(timeRound(1, floor));
        } else {
            floorTimes.push_back(timeRound(1, floor));
            oursTimes.push_back(timeRound(1, ours));
        }
    }
    oursMedian = median(oursTimes);
    floorMedian = median(floorTimes);
}

// One trial on fresh connections; false, saying why, when a side does not read what it should.
bool runTrial(const AllOperations& visa, ViSession rm, std::uint16_t port, Trial& trial)
{
    ViSession vi = VI_NULL;
    const std::string name = "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
    if (visa.viOpen(rm, name.c_str(), VI_NO_LOCK, 2000, &vi) != VI_SUCCESS) {
        std::fprintf(stderr, "socket_bench: cannot open %s\n", name.c_str());
        return false;
    }
    CClient client(port);
    if (!client.connected()) {
        std::fprintf(stderr, "socket_bench: the C client cannot connect\n");
        visa.viClose(vi);
        return false;
    }
    const std::string blockCommand = "BLOCK? " + std::to_string(kBlockLength) + "\n";
    const std::size_t blockTotal = blockHeader(kBlockLength).size() + kBlockLength + 1;
    std::vector<char> block(blockTotal);
    char answer[256];
    ViUInt32 count = 0;
    auto oursQuery = [&] {
        visa.viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &count);
        visa.viRead(vi, reinterpret_cast<ViPBuf>(answer), sizeof answer, &count);
    };
    auto floorQuery = [&] { client.query("*IDN?\n", answer, sizeof answer); };
    auto oursBlock = [&] {
        visa.viWrite(vi, reinterpret_cast<ViConstBuf>(blockCommand.data()),
                     static_cast<ViUInt32>(blockCommand.size()), &count);
        visa.viRead(vi, reinterpret_cast<ViPBuf>(block.data()), static_cast<ViUInt32>(blockTotal),
                    &count);
    };
    auto floorBlock = [&] { client.block(blockCommand.c_str(), block.data(), blockTotal); };

    bool sound = true;
    visa.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    oursQuery(); // warms both paths and checks what each reads
    if (count == 0 || answer[count - 1] != '\n') {
        std::fprintf(stderr, "socket_bench: the library's query did not end at its line feed\n");
        sound = false;
    }
    floorQuery();
    alternate(kQueries, oursQuery, floorQuery, trial.queryOurs, trial.queryFloor);

    visa.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE); // a block's bytes may be line feeds
    oursBlock();
    if (count != blockTotal) {
        std::fprintf(stderr, "socket_bench: the library read %u of %zu block bytes\n", count,
                     blockTotal);
        sound = false;
    }
    floorBlock();
    alternate(kBlocks, oursBlock, floorBlock, trial.blockOurs, trial.blockFloor);
    visa.viClose(vi);
    return sound;
}

} // namespace

int main()
{
    AllOperations visa;
    if (!visa.load(BENCHTALK_VISA_LIBRARY)) {
        std::fprintf(stderr, "socket_bench: %s\n", dlerror());
        return 1;
    }
    RawSocketServer server({});
    ViSession rm = VI_NULL;
    if (!server.listening() || visa.viOpenDefaultRM(&rm) != VI_SUCCESS) {
        std::fprintf(stderr, "socket_bench: no emulated instrument or no resource manager\n");
        return 1;
    }
    std::vector<double> queryRatios, blockRatios, queryOurs, queryFloor, blockOurs, blockFloor;
    for (int trial = 0; trial < kTrials; ++trial) {
        Trial measured;
        if (!runTrial(visa, rm, server.port(), measured)) {
            return 1;
        }
        queryRatios.push_back(measured.queryOurs / measured.queryFloor);
        blockRatios.push_back(measured.blockFloor / measured.blockOurs);
        queryOurs.push_back(measured.queryOurs);
        queryFloor.push_back(measured.queryFloor);
        blockOurs.push_back(measured.blockOurs);
        blockFloor.push_back(measured.blockFloor);
    }
    visa.viClose(rm);
    const double blockTotal =
        static_cast<double>(blockHeader(kBlockLength).size() + kBlockLength + 1);

    std::fprintf(stderr, "socket *IDN? round trip: ours %.1f us, C client %.1f us (medians)\n",
                 median(queryOurs) * 1e6, median(queryFloor) * 1e6);
    std::fprintf(stderr, "socket 16 MiB block: ours %.0f MB/s, raw read loop %.0f MB/s\n",
                 blockTotal / median(blockOurs) / 1e6, blockTotal / median(blockFloor) / 1e6);
    std::printf("ratio %.3f  SOCKET *IDN? round trip, ours / a C client's one write + one read "
                "(at most 1.05)\n",
                median(queryRatios));
    std::printf("ratio %.3f  SOCKET 16 MiB block read speed, ours / a raw socket read loop (at "
                "least 0.9)\n",
                median(blockRatios));
    return 0;
}
