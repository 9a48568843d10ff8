/*
 * Reads sysfs afresh on every call and caches nothing; the port found by the device scan is the
 * key from which the later lookups build the interface name that leads to the driver and its node.
 */
#include "guest_bus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A missing or unreadable attribute gives an empty string, which the numeric fields turn into 0.
std::string firstLine(const fs::path& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string interfaceName(const GuestDevice& device)
{
    // Configuration 1, interface 0: port "1-1" gives "1-1:1.0".
    return device.port + ":1.0";
}

} // namespace

std::vector<GuestDevice> guestDevices()
{
    std::vector<GuestDevice> devices;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", error)) {
        const std::string name = entry.path().filename().string();
        // Names with a colon are interfaces, not devices.
        if (name.find(':') != std::string::npos || firstLine(entry.path() / "idVendor") != "1209") {
            continue;
        }
        const auto number = [&](const char* file) {
            return std::atoi(firstLine(entry.path() / file).c_str());
        };
        devices.push_back(GuestDevice{name, firstLine(entry.path() / "serial"), number("speed"),
                                      number("busnum"), number("devnum")});
    }
    // Text order, so "1-10" comes before "1-2".
    std::sort(devices.begin(), devices.end(),
              [](const GuestDevice& a, const GuestDevice& b) { return a.port < b.port; });
    return devices;
}

std::size_t bulkPacketSize(const GuestDevice& device)
{
    return device.speedMbps >= 480 ? 512 : 64;
}

bool kernelDriverBound(const GuestDevice& device)
{
    std::error_code error;
    return fs::exists(fs::path("/sys/bus/usb/drivers/usbtmc") / interfaceName(device), error);
}

std::optional<std::string> usbtmcNode(const GuestDevice& device)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/usbmisc", error)) {
        // The link resolves to the interface's own directory, whose last part is compared; an
        // entry that fails to resolve is passed over.
        const fs::path interface = fs::canonical(entry.path() / "device", error);
        if (!error && interface.filename() == interfaceName(device)) {
            return "/dev/" + entry.path().filename().string();
        }
    }
    return std::nullopt;
}
