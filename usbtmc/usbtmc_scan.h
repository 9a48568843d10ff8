// Every USBTMC interface on the bus (class 0xFE, subclass 0x03), with its resource name and the
// bulk endpoints its descriptors give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;

namespace usbtmc {

struct UsbtmcInterface {
    std::string name;
    libusb_context* context = nullptr; // the resource manager's, whose events the device's are
    libusb_device* device = nullptr;   // referenced for as long as the scan that found it lives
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
    std::uint8_t manufacturerString = 0; // string descriptor indexes, 0 for none
    std::uint8_t productString = 0;
    // The interface's name under /sys/bus/usb/devices ("1-2.3:1.0"), where the kernel says
    // which driver holds it.
    std::string sysfsName;
};

class UsbtmcScan {
  public:
    explicit UsbtmcScan(libusb_context* context);
    ~UsbtmcScan();
    UsbtmcScan(const UsbtmcScan&) = delete;
    UsbtmcScan& operator=(const UsbtmcScan&) = delete;

    const std::vector<UsbtmcInterface>& interfaces() const { return m_interfaces; }

  private:
    std::vector<UsbtmcInterface> m_interfaces;
};

} // namespace usbtmc
