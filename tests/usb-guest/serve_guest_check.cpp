// Runs in the guest: the real benchtalk-serve on BenchTalk's library serves the emulated USB
// instrument on the guest's loopback, and BenchTalk's library, loaded as a client loads it,
// reaches the instrument through it over HiSLIP and over VXI-11. Prints one line per check and
// a result line. Usage: serve_guest_check <serial>   (the instrument's serial number)
#include "all_operations.h"
#include "guest_report.h"
#include "serve_guest_clients.h"
#include "serve_guest_program.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

int finish()
{
    std::printf("GUEST-RESULT served over the LAN protocols: %s (%d checks, %d failed)\n",
                checksFailed() == 0 ? "PASS" : "FAIL", checksRun(), checksFailed());
    return checksFailed() == 0 ? 0 : 1;
}

// Its mapping and log, on the lines the host shows.
void showOutput(const ServedProgram& server)
{
    std::istringstream lines(server.output());
    std::string line;
    while (std::getline(lines, line)) {
        std::printf("guest: benchtalk-serve: %s\n", line.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <serial>\n", argv[0]);
        return 2;
    }
    const std::string serial = argv[1];
    setCheckContext("served over the LAN protocols");
    AllOperations visa;
    if (!visa.load(BENCHTALK_VISA_LIBRARY)) {
        check("BenchTalk's library loads as a client's", false, dlerror());
        return finish();
    }
    // The program as shipped, on the default loopback addresses and ports; the numbers file is
    // the guest's own, no announcement is made (the guest has no daemon), and the largest
    // message is small, so that a short block's answer still comes in several.
    ServedProgram server(BENCHTALK_SERVE_PROGRAM,
                         {"--library", BENCHTALK_VISA_LIBRARY, "--config", "/dev/null",
                          "--devices-file", "/tmp/benchtalk-serve-devices", "--no-mdns",
                          "--max-message-size", "32K"});
    const bool serving = server.waitUntilServing({"HiSLIP", "VXI-11"}, 10s);
    const std::optional<unsigned> number = server.deviceNumberOf("::" + serial + "::INSTR");
    check("benchtalk-serve serves the instrument over HiSLIP and VXI-11", serving && number,
          number ? "as hislip" + std::to_string(*number) + " and inst" + std::to_string(*number)
                 : "no device name for the serial " + serial);
    if (!serving || !number) {
        showOutput(server);
        return finish();
    }
    const std::string identity = "BenchTalk,USBTMC guest instrument," + serial + ",1.0";
    const std::string device = std::to_string(*number);
    const ServedRoute routes[] = {
        {"HiSLIP", "TCPIP::127.0.0.1::hislip" + device + "::INSTR", identity},
        {"VXI-11", "TCPIP::127.0.0.1::inst" + device + "::INSTR", identity},
    };
    for (const ServedRoute& route : routes) {
        runServedChecks(visa, route);
    }
    setCheckContext("served over the LAN protocols");
    const int status = server.stop(5s);
    check("benchtalk-serve ends at SIGTERM with status 0", status == 0,
          "status " + std::to_string(status));
    if (checksFailed() != 0) {
        showOutput(server);
    }
    return finish();
}
