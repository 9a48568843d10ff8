// The kernel driver's road: raw USBTMC transfers through the generic ioctls of its device node
// (USBTMC_IOCTL_WRITE/READ, CTRL_REQUEST), so that the driver keeps the device and any other
// program's session while the framing and its checks are the libusb road's own.
#pragma once

#include "usbtmc_pipes.h"
#include "usbtmc_scan.h"

#include <memory>
#include <optional>

namespace usbtmc {

// The result of an ioctl that failed with this errno.
PipeResult pipeResultOfErrno(int error, std::size_t transferred = 0);

class NodePipes : public UsbtmcPipes {
  public:
    NodePipes(int fd, const UsbtmcInterface& interface);
    ~NodePipes() override;
    NodePipes(const NodePipes&) = delete;
    NodePipes& operator=(const NodePipes&) = delete;

    const char* causeKind() const override { return "errno"; }
    PipeResult bulkOut(std::span<const std::uint8_t> transfer, const Deadline& deadline) override;
    PipeResult bulkIn(std::span<std::uint8_t> buffer, const Deadline& deadline) override;
    PipeResult control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::span<std::uint8_t> answer,
                       const Deadline& deadline) override;
    PipeResult clearHalt(std::uint8_t endpoint) override;
    PipeResult interruptIn(std::span<std::uint8_t> buffer, const Deadline& deadline) override;
    bool driverReadsStatusByte() const override { return m_hasInterruptIn; }
    PipeResult driverStatusByte(std::uint8_t& statusByte, const Deadline& deadline) override;
    bool deviceGone() override;

    // The USB488 capabilities the driver read when it took the device (no bus traffic).
    std::optional<std::uint8_t> driverCapabilities();

    struct Pending; // a control request the driver still works on, given up on by its caller

  private:
    // Bulk calls wait for the driver's own time-out, which is only as fine as its floor.
    bool setDriverTimeout(const Deadline& deadline);
    // The driver gives its control requests a fixed 5 s; this one ends by the deadline, its
    // ioctl left to finish on a thread of its own.
    PipeResult bounded(unsigned long request, std::span<std::uint8_t> argument,
                       std::span<std::uint8_t> data, std::size_t dataOffset,
                       const Deadline& deadline);
    // A request given up on still holds the driver; nothing else reaches the node until it ends.
    bool driverFree(const Deadline& deadline);

    int m_fd;
    bool m_hasInterruptIn;
    std::optional<std::uint32_t> m_driverTimeoutMs;
    std::shared_ptr<Pending> m_pending;
};

} // namespace usbtmc
