// One VISA session on a USBTMC interface that other sessions of the same resource manager may
// share: the interface can be claimed only once, so they all talk through one open device. Each
// call carries its own session's interrupt, so closing one session never cuts another's call.
#pragma once

#include "call_interrupt.h"
#include "libusb_device.h"
#include "transport.h"

#include <memory>

namespace usbtmc {

class LibusbSession : public InstrumentConnection {
  public:
    explicit LibusbSession(std::shared_ptr<LibusbDevice> device) : m_device(std::move(device)) {}

    InstrumentDescription describe() const override { return m_device->describe(); }

    ViStatus write(std::string_view bytes, bool endOfMessage,
                   std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->write(bytes, endOfMessage, timeout);
    }
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->read(maxBytes, timeout);
    }
    ReadCount readInto(std::span<char> buffer, std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->readInto(buffer, timeout);
    }
    std::size_t readAhead() const override { return m_device->readAhead(); }
    WriteCount writeCounted(std::string_view bytes, bool endOfMessage,
                            std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->writeCounted(bytes, endOfMessage, timeout);
    }
    ViStatus clear(std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->clear(timeout);
    }
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->readStatusByte(statusByte, timeout);
    }
    ViStatus assertTrigger(std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->assertTrigger(timeout);
    }
    ViStatus remote(RemoteRequest request, std::chrono::milliseconds timeout) override
    {
        const InterruptLoan loan(*this);
        return m_device->remote(request, timeout);
    }

    ViStatus watchServiceRequests(ServiceRequestSink* sink) override
    {
        // The sessions of one device share its one reader of the interrupt endpoint.
        if (m_sink != nullptr) {
            m_device->unwatch(m_sink);
            m_sink = nullptr;
        }
        if (sink == nullptr) {
            return VI_SUCCESS;
        }
        const ViStatus status = m_device->watch(sink);
        if (!viFailed(status)) {
            m_sink = sink;
        }
        return status;
    }
    ~LibusbSession() override { watchServiceRequests(nullptr); }

    void interrupt() override { m_interrupt.raise(); }
    // This session's call only: another session's call on the shared device is never cut.
    bool cancelCall() override
    {
        m_interrupt.raiseUntilLowered();
        return true;
    }
    void resumeCalls() override { m_interrupt.lower(); }

  private:
    // Lends the shared device this session's interrupt for the length of one call, so that a
    // close of this session cuts this call's bus waits and no other session's.
    class InterruptLoan {
      public:
        explicit InterruptLoan(LibusbSession& session) : m_device(*session.m_device)
        {
            m_device.setCallInterrupt(&session.m_interrupt);
        }
        ~InterruptLoan() { m_device.setCallInterrupt(nullptr); }
        InterruptLoan(const InterruptLoan&) = delete;
        InterruptLoan& operator=(const InterruptLoan&) = delete;

      private:
        LibusbDevice& m_device;
    };

    std::shared_ptr<LibusbDevice> m_device;
    CallInterrupt m_interrupt;
    ServiceRequestSink* m_sink = nullptr; // watching the device for this session
};

} // namespace usbtmc
