// The LAN server's HiSLIP and VXI-11 sides against their floor, on loopback in the benchmark's
// own network namespace: a query and a 16 MiB block, each through the server (our library as
// the client, reading in pieces of its own size, the simulated library served in this
// process), against the same call on the simulated library directly plus the plain TCP round
// trips of the same sizes the protocol cannot do without (one for HiSLIP, two for VXI-11). Medians
// of interleaved rounds; one ratio a line on stdout, with its goal.
#include "all_operations.h"
#include "hislip_server.h"
#include "instrument_catalog.h"
#include "loopback_listeners.h"
#include "plain_client.h"
#include "protocol_server.h"
#include "round_timing.h"
#include "serve_settings.h"
#include "visa_calls.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using bench::timeAll;
constexpr std::size_t kBlock = std::size_t{16} << 20;
const std::string kIdentity = "Brightbench Labs,SRV,0,1.0\n";
const std::string kIdentityQuery = "*IDN?\n";
const std::string kBlockQuery = "WAV?\n";
const std::size_t kBlockAnswer = 2 + 8 + kBlock + 1; // #8<length><points>\n

// The floor's network side: for each query it reads, as many bytes as the server's answer,
// sent whole.
class PlainServer {
  public:
    PlainServer()
    {
        m_answers[kIdentityQuery] = std::string(kIdentity.size(), 'a');
        m_answers[kBlockQuery] = std::string(kBlockAnswer, 'b');
        m_port = m_listeners.listen(0, [this](int client) { serve(client); });
        m_listeners.start();
    }
    std::uint16_t port() const { return m_port; }

  private:
    void serve(int client)
    {
        std::string line;
        char buffer[256];
        for (;;) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            line.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = line.find('\n')) != std::string::npos) {
                const std::string& answer = m_answers[line.substr(0, end + 1)];
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                line.erase(0, end + 1);
            }
        }
    }

    std::map<std::string, std::string> m_answers;
    std::uint16_t m_port = 0;
    bench::LoopbackListeners m_listeners; // last: its connections go before the answers
};

// A query on one session of a library: a write, then one read of the whole answer.
template <typename Visa>
bool query(const Visa& visa, ViSession vi, const std::string& text, std::vector<char>& buffer,
           std::size_t expected)
{
    ViUInt32 count = 0;
    if (visa.viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                     static_cast<ViUInt32>(text.size()), &count) != VI_SUCCESS ||
        visa.viRead(vi, reinterpret_cast<ViBuf>(buffer.data()),
                    static_cast<ViUInt32>(buffer.size()), &count) < VI_SUCCESS ||
        count != expected) {
        std::fprintf(stderr, "serve_bench: %s answered %u bytes, not %zu\n", text.c_str(),
                     static_cast<unsigned>(count), expected);
        std::exit(1);
    }
    return true;
}

} // namespace

int main()
{
    char config[] = "/tmp/serve-bench-XXXXXX";
    const int file = ::mkstemp(config);
    const std::string text = "instrument USB0::0x5A5A::0x00AA::SRV0000::INSTR\n"
                             "  idn Brightbench Labs,SRV,0,1.0\\n\n"
                             "  waveform WAV? " +
                             std::to_string(kBlock) + "\n";
    if (::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return 1;
    }
    ::close(file);
    ::setenv("BENCHTALK_SIM_CONFIG", config, 1);

    std::string error;
    const auto served = serve::ServedLibrary::load(BENCHTALK_SIMULATED_LIBRARY, error);
    if (served == nullptr) {
        std::fprintf(stderr, "serve_bench: %s\n", error.c_str());
        return 1;
    }
    const serve::VisaCalls& simulated = served->calls();
    ViSession servedRm = VI_NULL;
    ViSession direct = VI_NULL;
    const std::string resource = "USB0::0x5A5A::0x00AA::SRV0000::INSTR";
    if (simulated.viOpenDefaultRM(&servedRm) != VI_SUCCESS ||
        simulated.viOpen(servedRm, resource.c_str(), VI_NULL, 2000, &direct) != VI_SUCCESS) {
        std::fprintf(stderr, "serve_bench: the simulated instrument does not open\n");
        return 1;
    }
    const serve::InstrumentCatalog catalog({{0, resource}});
    serve::ServeSettings settings;
    settings.listen = {{"127.0.0.1"}};
    settings.hislipPort = 0;
    const serve::ServeContext context{simulated, servedRm, catalog, settings};
    const auto server = serve::hislip::startServer(context, {}, error);
    const auto vxi11 = server ? serve::startVxi11Server(context, error) : nullptr;
    if (server == nullptr || vxi11 == nullptr) {
        std::fprintf(stderr, "serve_bench: %s\n", error.c_str());
        return 1;
    }

    AllOperations ours;
    ViSession rm = VI_NULL;
    if (!ours.load(BENCHTALK_LIBRARY) || ours.viOpenDefaultRM(&rm) != VI_SUCCESS) {
        std::fprintf(stderr, "serve_bench: our library does not load\n");
        return 1;
    }
    // A query over HiSLIP waits for one answer; over VXI-11 for two replies (device_write's and
    // device_read's), the protocol's own least, so its floor has two round trips.
    struct Road {
        const char* protocol;
        std::string name;
        int roundTrips = 1;
        // The block's goal is HiSLIP's, the protocol for blocks; VXI-11's row is for the record.
        const char* blockGoal = "";
        ViSession vi = VI_NULL;
    };
    Road roads[] = {
        {"HiSLIP", "TCPIP::127.0.0.1::hislip0," + std::to_string(server->port()) + "::INSTR", 1,
         " (goal <= 1.2)"},
        {"VXI-11", "TCPIP::127.0.0.1::inst0::INSTR", 2, ""},
    };
    for (Road& road : roads) {
        if (ours.viOpen(rm, road.name.c_str(), VI_NULL, 2000, &road.vi) != VI_SUCCESS) {
            std::fprintf(stderr, "serve_bench: %s does not open\n", road.name.c_str());
            return 1;
        }
        ours.viSetAttribute(road.vi, VI_ATTR_TMO_VALUE, 10'000);
    }

    const PlainServer plain;
    bench::PlainClient floor(plain.port());
    std::vector<char> buffer(kBlock + 64);

    // Each protocol's row beside the same floor, all in one set of alternating rounds.
    const auto runsOf = [&](const std::string& asked, std::size_t expected) {
        std::vector<std::function<void()>> runs;
        for (const Road& road : roads) {
            runs.emplace_back(
                [&, asked, expected, vi = road.vi] { query(ours, vi, asked, buffer, expected); });
        }
        runs.emplace_back(
            [&, asked, expected] { query(simulated, direct, asked, buffer, expected); });
        runs.emplace_back([&, asked, expected] { floor.query(asked, buffer.data(), expected); });
        return runs;
    };
    constexpr std::size_t kRoads = std::size(roads);

    const std::vector<double> idn = timeAll(3000, runsOf(kIdentityQuery, kIdentity.size()));
    for (std::size_t i = 0; i < kRoads; ++i) {
        const double idnFloor = idn[kRoads] + roads[i].roundTrips * idn[kRoads + 1];
        std::printf("*IDN? through the %s server %.1f us, on the library %.1f us, TCP round trip "
                    "%.1f us\n",
                    roads[i].protocol, idn[i], idn[kRoads], idn[kRoads + 1]);
        std::printf("ratio %.3f  *IDN? through the %s server / (on the simulated library + %s "
                    "TCP round trip%s) (goal <= 1.1)\n",
                    idn[i] / idnFloor, roads[i].protocol, roads[i].roundTrips == 1 ? "one" : "two",
                    roads[i].roundTrips == 1 ? "" : "s");
    }

    const std::vector<double> block = timeAll(15, runsOf(kBlockQuery, kBlockAnswer));
    const double blockFloor = block[kRoads] + block[kRoads + 1];
    for (std::size_t i = 0; i < kRoads; ++i) {
        std::printf("16 MiB block through the %s server %.0f us, on the library %.0f us, TCP "
                    "stream %.0f us\n",
                    roads[i].protocol, block[i], block[kRoads], block[kRoads + 1]);
        std::printf("ratio %.3f  16 MiB block through the %s server / (on the simulated library "
                    "+ the TCP stream)%s\n",
                    block[i] / blockFloor, roads[i].protocol, roads[i].blockGoal);
    }

    ours.viClose(rm);
    vxi11->stop();
    server->stop();
    simulated.viClose(servedRm);
    ::unlink(config);
    return 0;
}
