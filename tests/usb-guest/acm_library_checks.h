// The emulated USB-serial adapter through BenchTalk's VISA library (loaded as a client loads
// it): ASRL/dev/ttyACM0::INSTR's line attributes arrive at the adapter as the cdc_acm driver
// sends them, the modem lines come back as attributes, and an unplug mid-read is
// VI_ERROR_CONN_LOST.
#pragma once

#include "acm_termios_checks.h"

void runLibraryChecks(const AcmSetup& setup);
