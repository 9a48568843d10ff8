// The USB side of the backend behind the VISA core: one libusb context per resource manager,
// and the bus scan it keeps between a search and the opens that follow it.
#pragma once

#include "transport.h"
#include "usbtmc_scan.h"

#include <memory>

struct libusb_context;

namespace usbtmc {

class UsbtmcBus : public Bus {
  public:
    explicit UsbtmcBus(libusb_context* context);
    ~UsbtmcBus() override;
    UsbtmcBus(const UsbtmcBus&) = delete;
    UsbtmcBus& operator=(const UsbtmcBus&) = delete;

    std::vector<std::string> resourceNames() override;
    OpenedConnection open(std::string_view name) override;

  private:
    const UsbtmcInterface* findInScan(std::string_view name) const;
    static OpenedConnection openInterface(const UsbtmcInterface& interface);

    libusb_context* m_context; // none where the machine has no USB bus
    std::unique_ptr<UsbtmcScan> m_scan;
};

class UsbtmcTransport : public Transport {
  public:
    OpenedBus openBus() override;
};

} // namespace usbtmc
