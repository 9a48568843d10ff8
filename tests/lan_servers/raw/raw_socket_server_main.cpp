// raw_socket_server [--bind ADDRESS] [--port N] [--fault NAME] [--identity TEXT]: serves the
// emulated raw-socket instrument for Python tests, peers and the benchmark. Prints the port it
// listens on, one line, then serves until its standard input closes.
#include "raw_socket_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    RawSocketServer::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--bind") {
            options.bindAddress = value;
        } else if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (flag == "--identity") {
            options.identity = value;
        } else if (flag == "--fault" && parseRawFault(value, options.fault)) {
        } else {
            std::fprintf(stderr, "raw_socket_server: what is %s %s?\n", flag.c_str(),
                         value.c_str());
            return 2;
        }
    }
    RawSocketServer server(options);
    if (!server.listening()) {
        std::fprintf(stderr, "raw_socket_server: cannot listen on %s port %u: %s\n",
                     options.bindAddress.c_str(), options.port, std::strerror(errno));
        return 1;
    }
    std::printf("%u\n", server.port());
    std::fflush(stdout);
    char ignored[256];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    return 0;
}
