// One instrument that the kernel's usbtmc driver holds, reached through its device node
// (/dev/usbtmcN) with the driver's raw-transfer ioctls: the framing, its checks and the class
// requests are the libusb road's own (usbtmc_messages), so both answer alike. The driver stays
// bound, so any other program using the node keeps working, and the node keeps its name.
#pragma once

#include "node_pipes.h"
#include "transport.h"
#include "usbtmc_messages.h"
#include "usbtmc_scan.h"

#include <chrono>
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
                   std::chrono::milliseconds timeout) override
    {
        return m_messages.write(bytes, endOfMessage, timeout);
    }
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override
    {
        return m_messages.read(maxBytes, timeout);
    }
    ReadCount readInto(std::span<char> buffer, std::chrono::milliseconds timeout) override
    {
        return m_messages.readInto(buffer, timeout);
    }
    WriteCount writeCounted(std::string_view bytes, bool endOfMessage,
                            std::chrono::milliseconds timeout) override
    {
        return m_messages.writeCounted(bytes, endOfMessage, timeout);
    }
    ViStatus clear(std::chrono::milliseconds timeout) override { return m_messages.clear(timeout); }
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override
    {
        return m_messages.readStatusByte(statusByte, timeout);
    }
    ViStatus assertTrigger(std::chrono::milliseconds timeout) override
    {
        return m_messages.assertTrigger(timeout);
    }
    ViStatus remote(RemoteRequest request, std::chrono::milliseconds timeout) override
    {
        return m_messages.remote(request, timeout);
    }

  private:
    UsbtmcNode(int fd, const UsbtmcInterface& interface);

    int m_fd;
    NodePipes m_pipes;
    UsbtmcMessages m_messages;
    InstrumentDescription m_description;
};

} // namespace usbtmc
