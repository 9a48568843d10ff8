// BenchTalk's own VISA library, loaded only when no VISA library loads, so that libusb and
// libudev cost nothing on a machine that has a VISA library.
#pragma once

#include "visa_loader.h"

#include <string>

// Loads libbenchtalk-visa.so from where an install puts it beside the executable, else from
// the build tree. Only absolute paths built from the executable's own folder are tried: never
// the current folder, never a search path.
VisaLoadResult loadBuiltinBackend(const std::string& executableFolder);
