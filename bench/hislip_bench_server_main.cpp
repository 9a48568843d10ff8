// The HiSLIP benchmark's device on its own, for the PyVISA benchmark's two backends:
//   hislip_bench_server
// Prints "port N" (its HiSLIP port on 127.0.0.1) once it listens; serves until SIGINT or
// SIGTERM. Run it inside scripts/in-private-network.
#include "hislip_bench_server.h"

#include <csignal>
#include <cstdio>
#include <exception>

int main()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // the server's threads inherit the mask
    try {
        const hislip_bench::BenchServer server;
        std::printf("port %u\n", static_cast<unsigned>(server.hislipPort()));
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "hislip_bench_server: %s\n", failure.what());
        return 1;
    }
    return 0;
}
