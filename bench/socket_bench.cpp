// Raw-socket (SOCKET) sessions on BenchTalk's library against the floor a C client makes of the
// same exchange on the same emulated instrument: an *IDN? round trip (one send, one read) and a
// 16 MiB block read. Both sides take turns in alternating rounds, so a busy machine slows them
// alike; each ratio is of the medians. Run in a private network namespace (scripts/bench does).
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

constexpr int kQueries = 4000; // each side's, one at a time in turn
constexpr int kRounds = 15;    // of kBlocksPerRound blocks each side
constexpr int kBlocksPerRound = 2;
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

} // namespace

int main()
{
    AllOperations visa;
    if (!visa.load(BENCHTALK_VISA_LIBRARY)) {
        std::fprintf(stderr, "socket_bench: %s\n", dlerror());
        return 1;
    }
    RawSocketServer server({});
    if (!server.listening()) {
        std::fprintf(stderr, "socket_bench: the emulated instrument cannot listen\n");
        return 1;
    }
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    const std::string name = "TCPIP0::127.0.0.1::" + std::to_string(server.port()) + "::SOCKET";
    if (visa.viOpenDefaultRM(&rm) != VI_SUCCESS ||
        visa.viOpen(rm, name.c_str(), VI_NO_LOCK, 2000, &vi) != VI_SUCCESS) {
        std::fprintf(stderr, "socket_bench: cannot open %s\n", name.c_str());
        return 1;
    }
    CClient client(server.port());
    if (!client.connected()) {
        std::fprintf(stderr, "socket_bench: the C client cannot connect\n");
        return 1;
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

    // Warm both paths, and check that each side reads what it should.
    visa.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    oursQuery();
    if (count == 0 || answer[count - 1] != '\n') {
        std::fprintf(stderr, "socket_bench: the library's query did not end at its line feed\n");
        return 1;
    }
    floorQuery();

    // Query by query in turn, the order swapped each time, so that neither side always goes
    // first and a busy moment slows both; the medians leave out the preempted ones.
    std::vector<double> ours, floor;
    for (int query = 0; query < kQueries; ++query) {
        if (query % 2 == 0) {
            ours.push_back(timeRound(1, oursQuery));
            floor.push_back(timeRound(1, floorQuery));
        } else {
            floor.push_back(timeRound(1, floorQuery));
            ours.push_back(timeRound(1, oursQuery));
        }
    }
    const double queryOurs = median(ours);
    const double queryFloor = median(floor);

    visa.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE); // a block's bytes may be line feeds
    oursBlock();
    if (count != blockTotal) {
        std::fprintf(stderr, "socket_bench: the library read %u of %zu block bytes\n", count,
                     blockTotal);
        return 1;
    }
    floorBlock();
    ours.clear();
    floor.clear();
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            ours.push_back(timeRound(kBlocksPerRound, oursBlock));
            floor.push_back(timeRound(kBlocksPerRound, floorBlock));
        } else {
            floor.push_back(timeRound(kBlocksPerRound, floorBlock));
            ours.push_back(timeRound(kBlocksPerRound, oursBlock));
        }
    }
    const double blockOurs = median(ours);
    const double blockFloor = median(floor);
    visa.viClose(vi);
    visa.viClose(rm);

    std::fprintf(stderr, "socket *IDN? round trip: ours %.1f us, C client %.1f us\n",
                 queryOurs * 1e6, queryFloor * 1e6);
    std::fprintf(stderr, "socket 16 MiB block: ours %.0f MB/s, raw read loop %.0f MB/s\n",
                 blockTotal / blockOurs / 1e6, blockTotal / blockFloor / 1e6);
    std::printf("ratio %.3f  SOCKET *IDN? round trip, ours / a C client's one write + one read "
                "(at most 1.05)\n",
                queryOurs / queryFloor);
    std::printf("ratio %.3f  SOCKET 16 MiB block read speed, ours / a raw socket read loop (at "
                "least 0.9)\n",
                blockFloor / blockOurs);
    return 0;
}
