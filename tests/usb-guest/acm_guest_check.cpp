// Runs in the guest: the emulated USB-serial adapter (acm_gadget) under the kernel's cdc_acm
// driver, first through plain termios, then through BenchTalk's VISA library. Prints one line per
// check and a result line. Usage: acm_guest_check <tty> <adapter pid> <serial>
#include "acm_library_checks.h"
#include "acm_termios_checks.h"
#include "guest_report.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <tty> <adapter pid> <serial>\n", argv[0]);
        return 2;
    }
    const AcmSetup setup{argv[1], static_cast<pid_t>(std::atoi(argv[2])), argv[3]};
    runTermiosChecks(setup);
    runLibraryChecks(setup);
    std::printf("GUEST-RESULT serial adapter: %s (%d checks, %d failed)\n",
                checksFailed() == 0 ? "PASS" : "FAIL", checksRun(), checksFailed());
    return checksFailed() == 0 ? 0 : 1;
}
