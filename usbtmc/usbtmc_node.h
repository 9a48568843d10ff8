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

    ViStatus write(std::string_view bytes, bool endOfMessage) override;
    ReadResult read(std::size_t maxBytes) override;

  private:
    UsbtmcNode(int fd, std::string resource, std::string node);

    bool setTimeout(std::uint32_t timeoutMs);
    ViStatus failed(const char* step, int error);
    // An abort the device did not complete leaves its state unknown: the next message starts
    // with a clear, as on the libusb path.
    void abort(unsigned long request, const char* step);

    int m_fd;
    std::string m_resource;
    std::string m_node;
    std::optional<bool> m_endOfMessage; // what the driver was last told to send with END
    bool m_needsClear = false;
    std::optional<std::uint32_t> m_driverTimeoutMs; // what the driver was last given
};

} // namespace usbtmc
