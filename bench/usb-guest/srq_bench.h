// Service request latency: from the emulated instrument's notification on interrupt-IN to the
// wait returning, for the backend's viWaitOnEvent over libusb and through the kernel driver's
// node, against the driver's own wait (USBTMC488_IOCTL_WAIT_SRQ), in alternating rounds.
// The instrument stamps each notification (BENCHTALK_SRQ_STAMP); each wait reads the clock once
// when it returns. The previous main's library (kBaselineLibrary), where the guest has one, runs
// in the same rounds on both roads. Prints medians and "ratio" lines.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct SrqBenchBus {
    std::string resource;  // the backend's name for the instrument
    std::string stampFile; // where the instrument writes each notification's time
    // Binds the kernel's driver to the interface (true) or lets it go (false).
    std::function<bool(bool)> setKernelDriver;
    std::function<std::optional<std::string>()> node; // the driver's device node, when bound
};

int benchServiceRequests(const SrqBenchBus& bus);
