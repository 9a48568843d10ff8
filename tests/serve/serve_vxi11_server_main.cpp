// The VXI-11 server on the simulated library, for the peers' tests (serve_vxi11_peers.py):
//   serve_vxi11_server <library> <port file> [listen address ...]
// The port file appears, whole, once the server answers: "core P" and "abort P" lines are not
// needed by peers, who ask the portmapper; it holds "ready". Runs until SIGTERM or SIGINT.
#include "serve_vxi11_bench.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: serve_vxi11_server <library> <port file> [listen address ...]\n";
        return 2;
    }
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr); // every thread started below inherits it
    std::signal(SIGPIPE, SIG_IGN);

    ServedBench bench;
    std::string error;
    if (argc > 3) {
        bench.settings.listen.clear();
        for (int i = 3; i < argc; ++i) {
            bench.settings.listen.push_back({argv[i]});
        }
        std::string filterError;
        // The peers' namespace's veth network is allowed beside loopback.
        auto filter = serve::ClientFilter::fromNetworks({"127.0.0.0/8", "::1/128", "10.112.0.0/24"},
                                                        filterError);
        bench.settings.clients = *filter;
    }
    if (!bench.load(argv[1], error) || !bench.start(error)) {
        std::cerr << "serve_vxi11_server: " << error << "\n";
        return 1;
    }
    const std::string temporary = std::string(argv[2]) + ".part";
    std::ofstream(temporary) << "ready\n";
    std::rename(temporary.c_str(), argv[2]);
    int signal = 0;
    sigwait(&stopping, &signal);
    return 0;
}
