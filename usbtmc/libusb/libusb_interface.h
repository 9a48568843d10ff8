// A found interface as the libusb road opens it: the shared record, and the libusb device and
// context it was found with.
#pragma once

#include "usbtmc_interface.h"

#include <cstdint>

struct libusb_context;
struct libusb_device;

namespace usbtmc {

struct LibusbInterface : UsbtmcInterface {
    libusb_context* context = nullptr;   // the resource manager's, whose events the device's are
    libusb_device* device = nullptr;     // referenced for as long as the scan that found it lives
    std::uint8_t manufacturerString = 0; // string descriptor indexes, 0 for none
    std::uint8_t productString = 0;
};

} // namespace usbtmc
