// A USBTMC interface the scan found: its resource name, endpoints, IDs and where sysfs shows it.
// Both roads open it from this, so it carries no road's own types.
#pragma once

#include <cstdint>
#include <string>

namespace usbtmc {

struct UsbtmcInterface {
    std::string name;
    int interfaceNumber = 0;
    int altSetting = 0;
    std::uint8_t bulkOut = 0;
    std::uint8_t bulkIn = 0;
    std::uint16_t bulkInPacketSize = 0;
    std::uint8_t interruptIn = 0; // 0 where the interface has none
    std::uint16_t interruptInPacketSize = 0;
    bool usb488 = false; // interface protocol 1
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    // The interface's name under /sys/bus/usb/devices ("1-2.3:1.0"), where the kernel says
    // which driver holds it.
    std::string sysfsName;
};

} // namespace usbtmc
