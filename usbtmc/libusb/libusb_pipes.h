// The libusb road's bus calls on an interface this process has claimed.
#pragma once

#include "call_interrupt.h"
#include "interrupt_in_reader.h"
#include "libusb_interface.h"
#include "usbtmc_pipes.h"

#include <atomic>
#include <memory>
#include <optional>

struct libusb_device_handle;

namespace usbtmc {

class LibusbPipes : public UsbtmcPipes {
  public:
    LibusbPipes(libusb_device_handle* handle, const LibusbInterface& interface);

    const char* causeKind() const override { return "libusb"; }
    PipeResult bulkOut(std::span<const std::uint8_t> transfer, const Deadline& deadline) override;
    PipeResult bulkOutSeries(const OutTransferSource& next, const Deadline& deadline,
                             std::size_t& done) override;
    PipeResult bulkIn(std::span<std::uint8_t> buffer, const Deadline& deadline) override;
    PipeResult request(std::span<const std::uint8_t> request, std::span<std::uint8_t> buffer,
                       const Deadline& deadline, PipeResult& sent) override;
    PipeResult control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::span<std::uint8_t> answer,
                       const Deadline& deadline) override;
    PipeResult clearHalt(std::uint8_t endpoint) override;
    PipeResult interruptIn(std::span<std::uint8_t> buffer, const Deadline& deadline) override;
    bool deviceGone() override;

    // The interrupt of the call now under way, or none: its bulk waits end when it is raised.
    // After it has cancelled one, the call's later transfers (the abort that follows) are no
    // longer cut but all end within a short grace.
    void setCallInterrupt(CallInterrupt* interrupt);

    // The interrupt-IN endpoint's one reader, or none where the interface has no such endpoint.
    InterruptInReader* interruptReader() { return m_interruptReader.get(); }

  private:
    // libusb's word for how a call ended, given in the road's.
    PipeResult resultOf(int error, std::size_t transferred);
    // What the next transfer of the call may be cut by, and the deadline it is given.
    CallInterrupt* cutBy() const;
    Deadline bounded(const Deadline& deadline) const;

    libusb_device_handle* m_handle;
    libusb_context* m_context;
    std::uint8_t m_bulkOut;
    std::uint8_t m_bulkIn;
    std::uint8_t m_interruptIn;
    std::atomic<CallInterrupt*> m_interrupt{nullptr};
    std::optional<Deadline::Clock::time_point> m_cleanupEnd; // once the interrupt cut a transfer
    std::unique_ptr<InterruptInReader> m_interruptReader;
};

} // namespace usbtmc
