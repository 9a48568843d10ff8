// The USBTMC class requests on the control endpoint: clearing the device, reading its
// capabilities, and the abort sequences that end a bulk transfer cut short by a time-out.
#pragma once

#include "usbtmc_scan.h"

#include <array>
#include <cstdint>
#include <span>

struct libusb_device_handle;

namespace usbtmc {

class UsbtmcControl {
  public:
    UsbtmcControl(libusb_device_handle* handle, const UsbtmcInterface& interface);

    // INITIATE_CLEAR, then CHECK_CLEAR_STATUS until it is no longer pending.
    void clear();
    void readCapabilities();
    // INITIATE_ABORT_BULK_IN/OUT for the transfer with this bTag, and the checks after it.
    void abortBulkIn(std::uint8_t tag);
    void abortBulkOut(std::uint8_t tag);
    // Reads bulk-IN until a short packet, throwing away what a cut transfer left queued.
    void drainBulkIn();

  private:
    int classRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                     std::uint16_t index, std::span<std::uint8_t> answer);

    libusb_device_handle* m_handle;
    UsbtmcInterface m_interface;
    std::array<std::uint8_t, 0x18> m_capabilities{};
};

} // namespace usbtmc
