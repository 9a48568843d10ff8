// The USB side of the backend behind the VISA core: one libusb context per resource manager,
// and the bus scan it keeps between a search and the opens that follow it.
#pragma once

#include "libusb_device.h"
#include "transport.h"
#include "usbtmc_scan.h"
#include "visa_extended_api.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

struct libusb_context;

namespace usbtmc {

class UsbtmcBus : public Bus {
  public:
    explicit UsbtmcBus(libusb_context* context);
    ~UsbtmcBus() override;
    UsbtmcBus(const UsbtmcBus&) = delete;
    UsbtmcBus& operator=(const UsbtmcBus&) = delete;

    std::vector<std::string> resourceNames() override;
    // The open time-out does not bound a USB open: finding and claiming an interface is
    // local, and its control requests have their own short limits.
    OpenedConnection open(std::string_view name, std::chrono::milliseconds timeout) override;

  private:
    const LibusbInterface* findInScan(std::string_view name) const;
    OpenedConnection openInterface(const LibusbInterface& interface);

    // None where the machine has no USB bus. Shared with the devices opened on it: a session
    // a job thread still holds may outlive the manager's bus, and its device's libusb_close
    // must come before libusb_exit.
    std::shared_ptr<libusb_context> m_context;
    std::unique_ptr<UsbtmcScan> m_scan;
    // The devices this manager's sessions have open, by resource name: a second session on one
    // shares it, since its interface can be claimed only once.
    std::map<std::string, std::weak_ptr<LibusbDevice>> m_openDevices;
};

class UsbtmcTransport : public Transport {
  public:
    ViUInt16 interfaceType() const override { return VI_INTF_USB; }
    OpenedBus openBus() override;
};

} // namespace usbtmc
