// Large blocks through each way to the emulated instrument, in alternating rounds: a 16 MiB
// read and a 16 MiB write by the backend, against the kernel's usbtmc driver, and a raw libusb
// read of the whole block in one request. Prints medians, MB/s and "ratio" lines.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct BlockBenchBus {
    std::string resource; // the backend's name for the instrument
    int busNumber = 0;    // where it is plugged in: other instruments share its USB ids
    // Binds the kernel's driver to the interface (true) or lets it go (false).
    std::function<bool(bool)> setKernelDriver;
    std::function<std::optional<std::string>()> node; // the driver's device node, when bound
    // Runs the guest's PyVISA script with these arguments: microseconds, as it measured them.
    // Empty where the guest has no Python.
    std::function<std::optional<double>(const std::string&)> pyvisa;
};

int benchBlocks(const BlockBenchBus& bus);
