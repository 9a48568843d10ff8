// VXI-11 on loopback in a private namespace: the library (loaded from its file, as programs
// load it) against floors on the same device in alternating rounds, medians, ratios printed
// one a line. Then PyVISA through the library against pyvisa-py (vxi11_pyvisa.py), on the
// same device.
#include "round_timing.h"
#include "vxi11_bench_server.h"

#include "visa_types.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::median;
using vxi11_bench::kBlockSize;

constexpr int kRounds = 9;
constexpr int kQueriesPerRound = 300;
constexpr int kBlockRounds = 7;
constexpr ViUInt32 kTimeoutAttribute = 0x3FFF001Au; // VI_ATTR_TMO_VALUE

// Entry points that load() fills from dlsym. Each signature has to match the exported function
// exactly, since the casts let the compiler check nothing.
struct Library {
    ViStatus (*openDefaultRM)(ViSession*);
    ViStatus (*open)(ViSession, const char*, ViUInt32, ViUInt32, ViSession*);
    ViStatus (*close)(ViObject);
    ViStatus (*write)(ViSession, const unsigned char*, ViUInt32, ViUInt32*);
    ViStatus (*read)(ViSession, unsigned char*, ViUInt32, ViUInt32*);
    ViStatus (*setAttribute)(ViObject, ViUInt32, unsigned long);
};

// Ends the process when the file or a symbol is absent, so main gets a table with no null
// pointers. The handle stays open because those pointers lead into the loaded library.
Library load(const char* path)
{
    // RTLD_NOW binds the library's functions here, so a missing one fails before timing starts and
    // no lazy lookup lands in a measured call.
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "vxi11_bench: %s\n", ::dlerror());
        std::exit(1);
    }
    const auto symbol = [&](const char* name) {
        void* found = ::dlsym(handle, name);
        if (found == nullptr) {
            std::fprintf(stderr, "vxi11_bench: %s has no %s\n", path, name);
            std::exit(1);
        }
        return found;
    };
    Library library{};
    library.openDefaultRM =
        reinterpret_cast<decltype(library.openDefaultRM)>(symbol("viOpenDefaultRM"));
    library.open = reinterpret_cast<decltype(library.open)>(symbol("viOpen"));
    library.close = reinterpret_cast<decltype(library.close)>(symbol("viClose"));
    library.write = reinterpret_cast<decltype(library.write)>(symbol("viWrite"));
    library.read = reinterpret_cast<decltype(library.read)>(symbol("viRead"));
    library.setAttribute =
        reinterpret_cast<decltype(library.setAttribute)>(symbol("viSetAttribute"));
    return library;
}

// A C client's floor of the same RPCs: blocking socket, each call one send, its reply read
// by its record mark. Link 0 from a create_link of its own.
class RpcFloor {
  public:
    explicit RpcFloor(std::uint16_t corePort)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(corePort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("vxi11_bench: floor connect");
            std::exit(1);
        }
        // An XDR string: length 5, the five letters, then three zero bytes to reach a multiple of
        // four, 12 bytes in all.
        const unsigned char device[] = {0, 0, 0, 5, 'i', 'n', 's', 't', '0', 0, 0, 0};
        // Three zero words come before the device name: client id, no lock wanted, lock timeout 0.
        std::string arguments(12, '\0');
        arguments.append(reinterpret_cast<const char*>(device), sizeof device);
        // The reply is dropped because BenchServer hands out link 0, and query() writes that link
        // as zero words.
        call(10, arguments);
    }
    ~RpcFloor() { ::close(m_fd); }

    // device_write of `command` with END, then device_read of up to `count`: the answer's size.
    std::size_t query(const std::string& command, std::size_t count)
    {
        // Four words: link, I/O timeout, lock timeout and flags. Index 15 is the low byte of the
        // big-endian flags word.
        std::string write(16, '\0');
        write[15] = 0x08; // END
        put(write, static_cast<std::uint32_t>(command.size()));
        write += command;
        // Pads the data to a four-byte boundary: the 6 bytes of "*IDN?\n" take 2 more. The outer %
        // 4 turns a pad of 4 into 0 when the size already fits.
        write.append((4 - command.size() % 4) % 4, '\0');
        call(11, write);
        std::size_t total = 0;
        for (;;) {
            std::string read(4, '\0');
            // Asks just for what is still wanted, so the sum over several replies does not pass
            // `count` as long as the server honours the request size.
            put(read, static_cast<std::uint32_t>(count - total));
            read.append(12, '\0');
            // The reference points at m_reply, which the next call() overwrites, so both fields
            // are taken out before the loop goes round.
            const std::string& results = call(12, read);
            // The reply header fills bytes 0 to 23 and the device error 24 to 27, which puts the
            // reason at 28 and the data length at 32.
            const std::uint32_t reason = get(results.data() + 28);
            total += get(results.data() + 32);
            // Reason bit 4 is END, the device's last byte. Without it the answer goes on in
            // another device_read, unless `count` is already reached.
            if ((reason & 4) != 0 || total >= count) {
                return total;
            }
        }
    }

  private:
    // Shifts give big-endian order, as XDR needs, whatever the host's byte order.
    static void put(std::string& out, std::uint32_t value)
    {
        const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                               static_cast<char>(value >> 8), static_cast<char>(value)};
        out.append(bytes, 4);
    }
    static std::uint32_t get(const char* bytes)
    {
        // Read as unsigned, since a plain char of 0x80 or more may be negative and would spoil the
        // upper bits.
        const auto* b = reinterpret_cast<const unsigned char*>(bytes);
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
               b[3];
    }
    // TCP may deliver a reply in parts, so this loops until `size` bytes are in. A closed or
    // failed connection ends the benchmark, as no timing would mean anything after it.
    void receive(char* into, std::size_t size)
    {
        while (size > 0) {
            const ssize_t got = ::recv(m_fd, into, size, 0);
            if (got <= 0) {
                std::fprintf(stderr, "vxi11_bench: floor lost its server\n");
                std::exit(1);
            }
            into += got;
            size -= static_cast<std::size_t>(got);
        }
    }
    const std::string& call(std::uint32_t procedure, const std::string& arguments)
    {
        // Room for the record mark, written below once the length is known, so that mark and call
        // leave in one send.
        std::string message(4, '\0');
        // The ten-word call header: transaction id, type 0 for a call, RPC version 2, program,
        // program version, procedure, then an empty credential and an empty verifier of two words
        // each. These are the 40 bytes serveCore skips to find the arguments.
        for (const std::uint32_t word :
             {++m_xid, 0u, 2u, 0x0607AFu, 1u, procedure, 0u, 0u, 0u, 0u}) {
            put(message, word);
        }
        message += arguments;
        // The mark does not count itself. For "*IDN?\n" the write is 40 + 16 + 4 + 6 + 2 = 68
        // bytes, so the mark is 80 00 00 44, the top bit meaning last fragment.
        const std::uint32_t length = static_cast<std::uint32_t>(message.size() - 4);
        message[0] = static_cast<char>(0x80 | (length >> 24));
        message[1] = static_cast<char>(length >> 16);
        message[2] = static_cast<char>(length >> 8);
        message[3] = static_cast<char>(length);
        ::send(m_fd, message.data(), message.size(), MSG_NOSIGNAL);
        char mark[4];
        receive(mark, 4);
        // Drops the last-fragment bit to leave the length. One fragment is taken as the whole
        // reply, which is how BenchServer sends it.
        m_reply.resize(get(mark) & 0x7FFFFFFFu);
        receive(m_reply.data(), m_reply.size());
        return m_reply;
    }

    int m_fd = -1;
    std::uint32_t m_xid = 0;
    std::string m_reply;
};

// A plain TCP stream of the same block: the floor of a bulk read.
class StreamFloor {
  public:
    explicit StreamFloor(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("vxi11_bench: stream connect");
            std::exit(1);
        }
    }
    ~StreamFloor() { ::close(m_fd); }
    // `into` must already hold at least kBlockSize bytes, because nothing here resizes it.
    void readBlock(std::vector<unsigned char>& into)
    {
        ::send(m_fd, "BLOCK?\n", 7, MSG_NOSIGNAL);
        std::size_t have = 0;
        // Still a loop, as even MSG_WAITALL can return early, for instance on a signal.
        while (have < kBlockSize) {
            // MSG_WAITALL: the kernel fills the whole block before it wakes the reader, the
            // fewest wake-ups a stream can have.
            const ssize_t got = ::recv(m_fd, into.data() + have, kBlockSize - have, MSG_WAITALL);
            if (got <= 0) {
                std::exit(1);
            }
            have += static_cast<std::size_t>(got);
        }
    }

  private:
    int m_fd = -1;
};

// Seconds per repetition of `body`, `count` times.
double timed(int count, const std::function<void()>& body)
{
    // The clock is read once on each side of the whole loop, so its cost is spread over `count`
    // repetitions.
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        body();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vxi11_bench LIBRARY [PYVISA-SCRIPT]\n");
        return 2;
    }
    // Comes first because the clients below connect to its ports, and is destroyed last, after
    // both floors have closed their sockets.
    vxi11_bench::BenchServer server;
    const Library visa = load(argv[1]);
    ViSession manager = 0;
    ViSession session = 0;
    // The resource string names no port, so the library has to ask the portmapper on port 111,
    // which BenchServer also plays. 2000 is the open timeout in milliseconds.
    if (visa.openDefaultRM(&manager) < VI_SUCCESS ||
        visa.open(manager, "TCPIP0::127.0.0.1::inst0::INSTR", 0, 2000, &session) < VI_SUCCESS) {
        std::fprintf(stderr, "vxi11_bench: the library cannot open the device\n");
        return 1;
    }
    visa.setAttribute(session, kTimeoutAttribute, 10000);
    RpcFloor floor(server.corePort());
    StreamFloor stream(server.streamPort());

    unsigned char answer[256];
    const auto ourQuery = [&] {
        ViUInt32 count = 0;
        // 6 is the command with its newline but without the terminating zero.
        visa.write(session, reinterpret_cast<const unsigned char*>("*IDN?\n"), 6, &count);
        visa.read(session, answer, sizeof answer, &count);
    };
    std::vector<double> ours;
    std::vector<double> floors;
    // Both sides run within each round, so a slow spell of the machine weighs on both medians
    // instead of on one.
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(timed(kQueriesPerRound, ourQuery));
        floors.push_back(timed(kQueriesPerRound, [&] { floor.query("*IDN?\n", 256); }));
    }
    const double ourIdn = median(ours);
    const double floorIdn = median(floors);

    // One byte more than the block, so the library's read is not filled by its count and finishes
    // on the device's END.
    std::vector<unsigned char> block(kBlockSize + 1);
    std::vector<double> ourBlocks;
    std::vector<double> streamBlocks;
    for (int round = 0; round < kBlockRounds; ++round) {
        ourBlocks.push_back(timed(1, [&] {
            ViUInt32 count = 0;
            visa.write(session, reinterpret_cast<const unsigned char*>("BLOCK?\n"), 7, &count);
            visa.read(session, block.data(), static_cast<ViUInt32>(block.size()), &count);
            // A short transfer would look fast, so it stops the run instead of entering the
            // median.
            if (count != kBlockSize) {
                std::fprintf(stderr, "vxi11_bench: the block came short (%u)\n", count);
                std::exit(1);
            }
        }));
        streamBlocks.push_back(timed(1, [&] { stream.readBlock(block); }));
    }
    // The same block in PyVISA's read_raw pieces (20 KiB a viRead): the library's share of
    // what PyVISA measures below.
    std::vector<double> chunkedBlocks;
    for (int round = 0; round < kBlockRounds; ++round) {
        chunkedBlocks.push_back(timed(1, [&] {
            ViUInt32 count = 0;
            visa.write(session, reinterpret_cast<const unsigned char*>("BLOCK?\n"), 7, &count);
            std::size_t total = 0;
            ViStatus status = 0;
            // VI_SUCCESS_MAX_CNT means the piece was filled and more may follow. 16 MiB makes 819
            // full pieces and one of 4096 bytes. Each piece overwrites the last, since just the
            // total is checked, and an error status also leaves the loop and is caught by that
            // check.
            do {
                status = visa.read(session, block.data(), 20 * 1024, &count);
                total += count;
            } while (status == VI_SUCCESS_MAX_CNT);
            if (total != kBlockSize) {
                std::fprintf(stderr, "vxi11_bench: the block came short in pieces\n");
                std::exit(1);
            }
        }));
    }
    visa.close(session);
    visa.close(manager);
    const double ourBlock = median(ourBlocks);
    const double streamBlock = median(streamBlocks);

    std::printf("VXI-11 *IDN? round trip: library %.1f us, C floor of the same two RPCs %.1f us "
                "(medians of %d rounds of %d)\n",
                ourIdn * 1e6, floorIdn * 1e6, kRounds, kQueriesPerRound);
    std::printf("16 MiB block: VXI-11 %.2f ms, raw TCP stream %.2f ms (medians of %d)\n",
                ourBlock * 1e3, streamBlock * 1e3, kBlockRounds);
    std::printf("16 MiB block in 20 KiB viReads, as PyVISA's read_raw asks: %.2f ms\n",
                median(chunkedBlocks) * 1e3);
    // Time over time, so lower is better: 55 us against 50 us gives 1.1.
    std::printf("ratio %.3f  VXI-11 *IDN? round trip, library / C floor of device_write + "
                "device_read (goal <= 1.1)\n",
                ourIdn / floorIdn);
    // Speed is the inverse of time for equal sizes, so the stream's time goes on top and higher is
    // better: 8 ms over 10 ms gives 0.8.
    std::printf("ratio %.3f  VXI-11 16 MiB block read speed / raw socket stream (goal >= 0.8)\n",
                streamBlock / ourBlock);
    // The script writes to the same stdout from its own process. Without the flush, buffered lines
    // could appear after its output when stdout is a pipe or file.
    std::fflush(stdout);
    // The server object lives until main returns, so the script can still reach the same device.
    if (argc >= 3) {
        const std::string command = "/usr/bin/python3 " + std::string(argv[2]) + " " + argv[1];
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    return 0;
}
