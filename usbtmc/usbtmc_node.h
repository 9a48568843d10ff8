// One instrument that the kernel's usbtmc driver holds, reached through its device node
// (/dev/usbtmcN): the driver frames the messages, this class keeps VISA's meaning of a read
// (up to END or the bound), the call's deadline and the abort after a time-out. The driver
// stays bound, so any other program using the node keeps working, and the node keeps its name.
#pragma once

#include "deadline.h"
#include "transport.h"
#include "usbtmc_scan.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace usbtmc {

// "/dev/usbtmcN" when the kernel's usbtmc driver holds this interface.
std::optional<std::string> kernelDriverNode(const UsbtmcInterface& interface);

class UsbtmcNode : public InstrumentConnection {
  public:
    // No clear at open: it would cut short a query another program has under way.
    static ViStatus open(const UsbtmcInterface& interface, const std::string& node,
                         std::unique_ptr<UsbtmcNode>& opened);

    ~UsbtmcNode() override;
    UsbtmcNode(const UsbtmcNode&) = delete;
    UsbtmcNode& operator=(const UsbtmcNode&) = delete;

    InstrumentDescription describe() const override { return m_description; }

    ViStatus write(std::string_view bytes, bool endOfMessage,
                   std::chrono::milliseconds timeout) override;
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override;

    // The driver's own requests for these: it holds the control endpoint.
    ViStatus clear(std::chrono::milliseconds timeout) override;
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override;
    ViStatus assertTrigger(std::chrono::milliseconds timeout) override;
    ViStatus remote(RemoteRequest request, std::chrono::milliseconds timeout) override;

  private:
    UsbtmcNode(int fd, const UsbtmcInterface& interface, std::string node);

    bool setDriverTimeout(std::uint32_t timeoutMs);
    // A USB488 ioctl, where the interface is one; the driver refuses what the device lacks.
    ViStatus usb488(unsigned long request, const char* step, std::chrono::milliseconds timeout,
                    void* argument = nullptr);
    ViStatus failed(const char* step, int error);
    // An abort the device did not complete leaves its state unknown: the next message starts
    // with a clear, as on the libusb path.
    void abort(unsigned long request, const char* step);

    int m_fd;
    std::string m_resource;
    std::string m_node;
    InstrumentDescription m_description;
    std::optional<bool> m_endOfMessage; // what the driver was last told to send with END
    bool m_needsClear = false;
    std::optional<std::uint32_t> m_driverTimeoutMs; // what the driver was last given
};

} // namespace usbtmc
