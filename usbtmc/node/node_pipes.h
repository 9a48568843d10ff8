// The kernel driver's road: raw USBTMC transfers through the generic ioctls of its device node
// (USBTMC_IOCTL_WRITE/READ, CTRL_REQUEST), so that the driver keeps the device and any other
// program's session while the framing and its checks are the libusb road's own.
#pragma once

#include "call_interrupt.h"
#include "usbtmc_interface.h"
#include "usbtmc_pipes.h"

#include <poll.h>

#include <memory>
#include <optional>

namespace usbtmc {

class NodePipes : public UsbtmcPipes {
  public:
    // Raising `interrupt` ends the bulk wait under way, or the next one (the session was
    // closed, or its job terminated); the pipes must go before it.
    NodePipes(int fd, const UsbtmcInterface& interface, CallInterrupt& interrupt);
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

    // Whether a raised interrupt cuts a bulk wait: only where the driver reads asynchronously.
    bool cutsCalls() const { return m_async; }
    // Once the interrupt was lowered after the call it cut returned: later waits are full ones.
    void resumeWaits() { m_cleanupEnd.reset(); }

    // The USB488 capabilities the driver read when it took the device (no bus traffic).
    std::optional<std::uint8_t> driverCapabilities();

    // Until every control request left to finish on its own thread has ended, in every
    // NodePipes: a test waits so before it takes back the system calls it replaced.
    static void awaitAbandonedRequests();

    struct Pending; // a control request the driver still works on, given up on by its caller

  private:
    enum class Wait { Ready, TimedOut, Interrupted, Failed };
    // Until the node reports one of `events` (or an error or hang-up), the deadline passes or
    // the interrupt is raised: where this road's bulk transfers wait outside the driver. After the
    // interrupt has ended one wait, later ones (the abort that follows) no longer see it but
    // all end within a short grace.
    Wait waitFor(short events, const Deadline& deadline);
    // One asynchronous read of up to `size` bytes straight into `into`: `size` a whole number
    // of the driver's buffers, or at most one. `ended` says a short packet ended the transfer.
    PipeResult readAsync(std::uint8_t* into, std::size_t size, const Deadline& deadline,
                         bool& ended);
    PipeResult bulkInAsync(std::span<std::uint8_t> buffer, const Deadline& deadline);
    // The driver queues at most 16 of its buffers of a write at a time; each call queues what
    // it can, and poll() says when all are sent.
    PipeResult bulkOutAsync(std::span<const std::uint8_t> transfer, const Deadline& deadline);
    PipeResult bulkOutBlocking(std::span<const std::uint8_t> transfer, const Deadline& deadline);
    PipeResult bulkInBlocking(std::span<std::uint8_t> buffer, const Deadline& deadline);
    // Takes back every transfer of this file still queued in the driver, and its errors.
    void dropQueued();
    // Bulk calls wait for the driver's own time-out, which is only as fine as its floor.
    bool setDriverTimeout(const Deadline& deadline);
    // The driver gives its control requests a fixed 5 s; this one ends by the deadline, its
    // ioctl left to finish on a thread of its own.
    PipeResult ioctlWithinDeadline(unsigned long request, std::span<std::uint8_t> argument,
                                   std::span<std::uint8_t> data, std::size_t dataOffset,
                                   const Deadline& deadline);
    // A request given up on still holds the driver; nothing else reaches the node until it ends.
    bool driverFree(const Deadline& deadline);

    // An eventfd, readable once the interrupt is raised until it is lowered.
    struct Wake {
        Wake();
        ~Wake();
        Wake(const Wake&) = delete;
        Wake& operator=(const Wake&) = delete;
        void raise() const;
        void lower() const;
        int fd;
    };

    int m_fd;
    bool m_hasInterruptIn;
    std::optional<std::uint32_t> m_driverTimeoutMs;
    std::shared_ptr<Pending> m_pending;
    Wake m_wake;
    // Bulk transfers wait in poll(), where the interrupt ends them (the driver's asynchronous
    // API); without it each blocks in the driver until its time-out.
    bool m_async;
    std::optional<Deadline::Clock::time_point> m_cleanupEnd; // once an interrupt ended a wait
    CallInterrupt::Watch m_watch; // after m_wake, which it raises and lowers
};

} // namespace usbtmc
