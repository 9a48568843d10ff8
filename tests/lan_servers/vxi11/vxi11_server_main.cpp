// vxi11_server: the emulated VXI-11 instrument as a program, for tests and peers in a private
// network namespace. Writes its ports to the port file once every channel listens, then serves
// until SIGTERM or SIGINT.
//
//   vxi11_server --port-file F [--address A] [--portmapper-port P] [--core-port P]
//                [--abort-port P] [--max-recv-size N] [--fault NAME]...
//
// The port file holds "portmapper P", "core P" and "abort P", a line each. --fault arms a fault
// (server_faults.h) for the server's next call; a client arms one for its link's next call by
// writing "SERVERFAULT <name>".
#include "vxi11_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage(const char* reason)
{
    std::fprintf(stderr,
                 "vxi11_server: %s\n"
                 "usage: vxi11_server --port-file F [--address A] [--portmapper-port P]\n"
                 "       [--core-port P] [--abort-port P] [--max-recv-size N] [--fault NAME]...\n",
                 reason);
    return 2;
}

bool writePortFile(const std::string& path, const Vxi11Server& server)
{
    const std::string partial = path + ".partial";
    {
        std::ofstream file(partial);
        file << "portmapper " << server.portmapperPort() << "\ncore " << server.corePort()
             << "\nabort " << server.abortPort() << "\n";
        if (!file.flush()) {
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0; // whole, or not there yet
}

} // namespace

int main(int argc, char** argv)
{
    Vxi11Server::Options options;
    std::string portFile;
    std::vector<std::string> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (i + 1 >= argc) {
            return usage("every option takes a value");
        }
        const std::string value = argv[++i];
        const auto number = [&] { return std::strtoul(value.c_str(), nullptr, 0); };
        if (argument == "--port-file") {
            portFile = value;
        } else if (argument == "--address") {
            options.address = value;
        } else if (argument == "--portmapper-port") {
            options.portmapperPort = static_cast<std::uint16_t>(number());
        } else if (argument == "--core-port") {
            options.corePort = static_cast<std::uint16_t>(number());
        } else if (argument == "--abort-port") {
            options.abortPort = static_cast<std::uint16_t>(number());
        } else if (argument == "--max-recv-size") {
            options.maxRecvSize = static_cast<std::uint32_t>(number());
        } else if (argument == "--fault") {
            faults.push_back(value);
        } else {
            return usage("unknown option");
        }
    }
    if (portFile.empty()) {
        return usage("--port-file is needed");
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // the server's threads inherit it

    std::string error;
    const auto server = Vxi11Server::start(options, &error);
    if (!server) {
        std::fprintf(stderr, "vxi11_server: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& fault : faults) {
        if (!server->armFault(fault)) {
            std::fprintf(stderr, "vxi11_server: no fault named %s\n", fault.c_str());
            return 2;
        }
    }
    if (!writePortFile(portFile, *server)) {
        std::fprintf(stderr, "vxi11_server: cannot write %s\n", portFile.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
