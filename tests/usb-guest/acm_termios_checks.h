// The emulated USB-serial adapter under the kernel's cdc_acm driver, driven through plain
// termios: each line setting, control line, break and modem line is seen arriving on the bus
// (or coming from it), the data path carries any byte, and an unplug ends a waiting read.
#pragma once

#include <sys/types.h>

#include <string>

struct AcmSetup {
    std::string tty;    // e.g. /dev/ttyACM0
    pid_t gadget;       // the adapter's program, which SIGUSR2 unplugs and plugs in again
    std::string serial; // the adapter's, in the instrument's identity
};

void runTermiosChecks(const AcmSetup& setup);
