// One instrument that the kernel's usbtmc driver holds, reached through its device node
// (/dev/usbtmcN) with the driver's raw-transfer ioctls: the framing, its checks and the class
// requests are the libusb road's own (shared/usbtmc_messages), so both answer alike. The driver
// stays bound, so any other program using the node keeps working, and the node keeps its name.
#pragma once

#include "call_interrupt.h"
#include "node_pipes.h"
#include "node_service_requests.h"
#include "usbtmc_interface.h"
#include "usbtmc_message_connection.h"
#include "usbtmc_messages.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace usbtmc {

// "/dev/usbtmcN" when the kernel's usbtmc driver holds this interface.
std::optional<std::string> kernelDriverNode(const UsbtmcInterface& interface);

class NodeConnection : public UsbtmcMessageConnection {
  public:
    // No clear at open: it would cut short a query another program has under way.
    static ViStatus open(const UsbtmcInterface& interface, const std::string& node,
                         std::unique_ptr<NodeConnection>& opened);

    ~NodeConnection() override;
    NodeConnection(const NodeConnection&) = delete;
    NodeConnection& operator=(const NodeConnection&) = delete;

    InstrumentDescription describe() const override { return m_description; }

    // Through the driver's own SRQ support; refused without an interrupt-IN endpoint.
    ViStatus watchServiceRequests(ServiceRequestSink* sink) override;
    // The byte of a request the watcher took from the driver, else the driver's READ_STB.
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override;
    // Ends the read under way (or the next one) where the driver reads asynchronously.
    void interrupt() override { m_interrupt.raise(); }
    // The same cut for one call, then the abort a time-out gets; a driver whose reads block
    // cannot be cut.
    bool cancelCall() override
    {
        if (!m_pipes.cutsCalls()) {
            return false;
        }
        m_interrupt.raiseUntilLowered();
        return true;
    }
    void resumeCalls() override
    {
        m_interrupt.lower();
        m_pipes.resumeWaits();
    }

  private:
    UsbtmcMessages& messages() override { return m_messages; }
    NodeConnection(int fd, const UsbtmcInterface& interface);

    int m_fd;
    CallInterrupt m_interrupt; // before the pipes, which watch it
    NodePipes m_pipes;
    UsbtmcMessages m_messages;
    InstrumentDescription m_description;
    std::unique_ptr<NodeServiceRequests> m_requests; // with an interrupt-IN endpoint only
};

} // namespace usbtmc
