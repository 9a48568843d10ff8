// Every USBTMC interface on the bus (class 0xFE, subclass 0x03), with its resource name and the
// bulk endpoints its descriptors give.
#pragma once

#include "libusb_interface.h"

#include <vector>

struct libusb_context;

namespace usbtmc {

class UsbtmcScan {
  public:
    explicit UsbtmcScan(libusb_context* context);
    ~UsbtmcScan();
    UsbtmcScan(const UsbtmcScan&) = delete;
    UsbtmcScan& operator=(const UsbtmcScan&) = delete;

    const std::vector<LibusbInterface>& interfaces() const { return m_interfaces; }

  private:
    std::vector<LibusbInterface> m_interfaces;
};

} // namespace usbtmc
