// What sysfs says about the emulated instruments on the guest's buses: where each is, at what
// speed, and which device node the kernel's usbtmc driver gave it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct GuestDevice {
    std::string port;   // the name under /sys/bus/usb/devices, e.g. "1-1"
    std::string serial; // empty when the device has none
    int speedMbps = 0;  // 480 at high speed, 12 at full speed
    int bus = 0;        // the bus number and address libusb knows it by
    int address = 0;
};

// Every emulated instrument (vendor 0x1209), ordered by port.
std::vector<GuestDevice> guestDevices();

std::size_t bulkPacketSize(const GuestDevice& device);

bool kernelDriverBound(const GuestDevice& device);

// "/dev/usbtmcN" while the kernel's driver holds the device.
std::optional<std::string> usbtmcNode(const GuestDevice& device);
