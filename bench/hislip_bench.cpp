// HiSLIP against the floor under it, on loopback in the benchmark's own network namespace:
// our library's *IDN? round trip and 16 MiB block read over HiSLIP, against a plain TCP client
// (one write, one read) on a plain TCP port of the same device, whose answers cost it the same
// (hislip_bench_server.*); and ten queries in overlapped mode against ten one after another.
// Medians of interleaved repetitions; one ratio a line on stdout, with its goal. With
// BENCHTALK_BASELINE_LIBRARY set to an earlier build of the library, that build runs in the
// same rounds too, so a change shows before and after side by side.
#include "all_operations.h"
#include "hislip_bench_server.h"
#include "plain_client.h"
#include "round_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace {

using bench::PlainClient;
using bench::printRatio;
using bench::timeAll;
using hislip_bench::kBlockSize;

// The CPUs the device and the clients keep to: one each, the same for the floor and every
// build of the library, so a round trip's wake-ups cost the same in every run; none where
// fewer than two are allowed.
struct Cpus {
    int device = -1;
    int clients = -1;
};

Cpus twoCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    Cpus cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return cpus;
    }
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && cpus.clients < 0; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            (cpus.device < 0 ? cpus.device : cpus.clients) = static_cast<int>(cpu);
        }
    }
    return cpus.clients < 0 ? Cpus{} : cpus;
}

// This thread, and every thread it starts from now on, on `cpu`.
void keepTo(int cpu)
{
    if (cpu < 0) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    ::sched_setaffinity(0, sizeof one, &one);
}

// One build of the library with its two sessions on the HiSLIP server: one in synchronized
// mode, one in overlapped mode.
struct Client {
    const char* label = "";
    AllOperations visa;
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ViSession overlapped = VI_NULL;

    bool open(const char* path, const std::string& name)
    {
        if (!visa.load(path)) {
            std::fprintf(stderr, "hislip_bench: %s\n", dlerror());
            return false;
        }
        if (visa.viOpenDefaultRM(&rm) != VI_SUCCESS ||
            visa.viOpen(rm, name.c_str(), VI_NULL, 2000, &vi) != VI_SUCCESS ||
            visa.viOpen(rm, name.c_str(), VI_NULL, 2000, &overlapped) != VI_SUCCESS) {
            std::fprintf(stderr, "hislip_bench: cannot open %s with %s\n", name.c_str(), path);
            return false;
        }
        visa.viSetAttribute(overlapped, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_TRUE);
        return true;
    }
    void write(ViSession session, const std::string& text)
    {
        ViUInt32 count = 0;
        visa.viWrite(session, reinterpret_cast<ViConstBuf>(text.data()),
                     static_cast<ViUInt32>(text.size()), &count);
    }
    std::size_t read(ViSession session, std::vector<char>& buffer)
    {
        ViUInt32 count = 0;
        const ViStatus status = visa.viRead(session, reinterpret_cast<ViBuf>(buffer.data()),
                                            static_cast<ViUInt32>(buffer.size()), &count);
        if (status < VI_SUCCESS) {
            std::fprintf(stderr, "hislip_bench: a read failed (%#x)\n",
                         static_cast<unsigned>(status));
        }
        return count;
    }
    // Each answer whole, once, before anything is timed.
    bool answersWhole(std::vector<char>& buffer, std::size_t identity, std::size_t block)
    {
        write(vi, "*IDN?\n");
        const std::size_t gotIdentity = read(vi, buffer);
        write(vi, "BLOCK?\n");
        const std::size_t gotBlock = read(vi, buffer);
        if (gotIdentity != identity || gotBlock != block) {
            std::fprintf(stderr, "hislip_bench: %s read %zu and %zu bytes, not %zu and %zu\n",
                         label, gotIdentity, gotBlock, identity, block);
            return false;
        }
        return true;
    }
};

std::string ofClient(const char* what, const Client& client)
{
    return std::string(what) + (std::string_view(client.label) == "ours" ? "" : ", baseline build");
}

} // namespace

int main()
{
    const Cpus cpus = twoCpus();
    keepTo(cpus.device); // the device's threads start on its CPU
    const hislip_bench::BenchServer server;
    keepTo(cpus.clients);
    PlainClient floor(server.plainPort());

    const std::string name =
        "TCPIP0::127.0.0.1::hislip0," + std::to_string(server.hislipPort()) + "::INSTR";
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<Client>());
    clients.back()->label = "ours";
    if (const char* baseline = std::getenv("BENCHTALK_BASELINE_LIBRARY"); baseline && *baseline) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->label = "baseline";
    }
    for (auto& client : clients) {
        const char* path = std::string_view(client->label) == "ours"
                               ? BENCHTALK_LIBRARY
                               : std::getenv("BENCHTALK_BASELINE_LIBRARY");
        if (!client->open(path, name)) {
            return 1;
        }
    }

    std::vector<char> buffer(kBlockSize + 64);
    const std::size_t identity = std::strlen(hislip_bench::kIdentity);
    const std::string blockQuery = "BLOCK?\n";
    const std::size_t blockAnswer = server.blockAnswer().size();
    const auto label = [&](std::size_t i) { return clients[i]->label; };
    for (auto& client : clients) {
        if (!client->answersWhole(buffer, identity, blockAnswer)) {
            return 1;
        }
    }

    // The floor first, then each build of the library.
    std::vector<std::function<void()>> idn{
        [&] { floor.query("*IDN?\n", buffer.data(), identity); }};
    std::vector<std::function<void()>> ten;
    std::vector<std::function<void()>> block{
        [&] { floor.query(blockQuery, buffer.data(), blockAnswer); }};
    for (auto& owned : clients) {
        Client& client = *owned;
        idn.push_back([&] {
            client.write(client.vi, "*IDN?\n");
            client.read(client.vi, buffer);
        });
        ten.push_back([&] {
            for (int i = 0; i < 10; ++i) {
                client.write(client.overlapped, "*IDN?\n");
            }
            for (int i = 0; i < 10; ++i) {
                client.read(client.overlapped, buffer);
            }
        });
        ten.push_back([&] {
            for (int i = 0; i < 10; ++i) {
                client.write(client.vi, "*IDN?\n");
                client.read(client.vi, buffer);
            }
        });
        block.push_back([&] {
            client.write(client.vi, blockQuery);
            client.read(client.vi, buffer);
        });
    }

    const std::vector<double> idnTimes = timeAll(2000, idn);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::printf("*IDN? (%s): HiSLIP %.1f us, plain TCP write + read %.1f us\n", label(i),
                    idnTimes[i + 1], idnTimes[0]);
        printRatio(idnTimes[i + 1] / idnTimes[0],
                   ofClient("*IDN? over HiSLIP / a plain TCP round trip (goal <= 1.1)", *clients[i])
                       .c_str());
    }

    const std::vector<double> tenTimes = timeAll(300, ten);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const double overlapped = tenTimes[2 * i];
        const double sequential = tenTimes[2 * i + 1];
        std::printf("ten *IDN? (%s): overlapped %.1f us, one after another %.1f us\n", label(i),
                    overlapped, sequential);
        printRatio(
            overlapped / sequential,
            ofClient("ten queries overlapped / ten one after another (goal <= 0.5)", *clients[i])
                .c_str());
    }

    const std::vector<double> blockTimes = timeAll(31, block);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::printf("16 MiB block (%s): HiSLIP %.0f us, plain TCP stream %.0f us\n", label(i),
                    blockTimes[i + 1], blockTimes[0]);
        printRatio(blockTimes[0] / blockTimes[i + 1],
                   ofClient("16 MiB block read, plain TCP stream time / HiSLIP time (goal >= 0.9)",
                            *clients[i])
                       .c_str());
    }

    for (auto& client : clients) {
        client->visa.viClose(client->rm);
    }
    return 0;
}
