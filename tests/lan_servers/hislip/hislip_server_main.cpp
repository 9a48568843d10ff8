// The emulated HiSLIP instrument on its own, for peers and captures:
//   benchtalk-hislip-server [--port N] [WORD...]
// WORDs as applyOption takes them: version=1.0, overlapped, max-message-256, stale-id,
// request-between-pieces, lock-never-granted, fatal-at=initialize|async-initialize|
// max-message-size|data|clear|lock|status. Prints "port N" once it listens; serves until
// SIGINT or SIGTERM. Run it inside scripts/in-private-network.
#include "hislip_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    hislip_server::ServerOptions options;
    options.port = 4880;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (!hislip_server::applyOption(options, word)) {
            std::fprintf(stderr, "benchtalk-hislip-server: unknown option %s\n", word.c_str());
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // the server's thread inherits the mask
    const hislip_server::Server server(options);
    if (server.port() == 0) {
        std::fprintf(stderr, "benchtalk-hislip-server: cannot listen on port %u\n",
                     static_cast<unsigned>(options.port));
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
