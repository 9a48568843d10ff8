// Which tty an ASRL name means, and the ASRL names of the serial ports the kernel lists.
#pragma once

#include "resource_names.h"

#include <string>
#include <vector>

namespace asrl {

// The device node of a parsed ASRL name: its path as given, or for ASRLn the n-th serial port,
// /dev/ttyS(n-1). Empty for ASRL0, which names no port.
std::string deviceNodeOf(const AsrlAddress& address, std::uint16_t board);

// Where the listing looks: the kernel's class of ttys and the device folder (a test points them
// at a tree of its own).
struct TtyRoots {
    std::string ttyClass = "/sys/class/tty";
    std::string devices = "/dev";
};

// The ttys with a device behind them, USB-serial adapters included: ttySn as ASRL(n+1)::INSTR
// (a serial-core port with no UART found is left out), any other by its stable name under
// serial/by-id when the device folder has one, else by its node. Numbered ports first, in
// order, then the rest by their tty's name.
std::vector<std::string> listSerialResources(const TtyRoots& roots = {});

} // namespace asrl
