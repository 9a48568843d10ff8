// One VISA session on a VXI-11 link: the core channel's calls one at a time, cut by viClose or
// viTerminate through the abort channel, and service requests through the interrupt channel.
#pragma once

#include "abort_channel.h"
#include "core_channel.h"
#include "interrupt_server.h"
#include "lan_attributes.h"
#include "transport.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace vxi11 {

class Vxi11Connection final : public InstrumentConnection {
  public:
    Vxi11Connection(std::unique_ptr<CoreChannel> core, const Link& link, const std::string& host,
                    InstrumentDescription description,
                    std::shared_ptr<tcpip::LanSocketOptions> options);
    ~Vxi11Connection() override;

    InstrumentDescription describe() const override { return m_description; }
    ViStatus clear(std::chrono::milliseconds timeout) override;
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override;
    ViStatus assertTrigger(std::chrono::milliseconds timeout) override;
    ViStatus remote(RemoteRequest request, std::chrono::milliseconds timeout) override;
    ViStatus write(std::string_view bytes, bool endOfMessage,
                   std::chrono::milliseconds timeout) override;
    WriteCount writeCounted(std::string_view bytes, bool endOfMessage,
                            std::chrono::milliseconds timeout) override;
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override;
    ReadCount readInto(std::span<char> buffer, std::chrono::milliseconds timeout) override;
    std::size_t readAhead() const override;
    ViStatus watchServiceRequests(ServiceRequestSink* sink) override;
    void setReadTermination(const ReadTermination& termination) override;
    ViStatus setBusAttribute(ViAttr attribute, ViAttrState value) override;
    ViStatus lockDevice(ViAccessMode type, std::string_view key,
                        std::chrono::milliseconds timeout) override;
    void unlockDevice(ViAccessMode type) override;
    void interrupt() override;
    bool cancelCall() override;
    void resumeCalls() override;

  private:
    class CoreCall;
    ViStatus generic(CoreProcedure procedure, std::chrono::milliseconds timeout);
    ViStatus readTo(ReadDestination& into, std::size_t maxBytes, std::chrono::milliseconds timeout);
    // Raises the cut (for good when closing) and sends device_abort, within a short bound,
    // for a call that was under way.
    void cutAndAbort(bool forGood);
    ViStatus startInterrupts();
    void stopInterrupts();

    std::unique_ptr<CoreChannel> m_core;
    Link m_link;
    InstrumentDescription m_description;
    std::shared_ptr<tcpip::LanSocketOptions> m_options;
    descriptor_io::CallCut m_cut;
    // The core channel carries one call at a time: the one that holds it is `m_coreBusy`.
    std::mutex m_coreMutex;
    std::condition_variable m_coreFree;
    bool m_coreBusy = false;
    std::atomic<bool> m_callUnderWay{false};
    // Held while a device_abort is on its way: a call begins only after, so the abort can
    // only reach the call it was meant for (the server aborts whatever call is in progress).
    std::mutex m_abortingMutex;
    AbortChannel m_abort;

    std::mutex m_terminationMutex;
    ReadTermination m_termination;

    std::mutex m_interruptMutex;
    std::unique_ptr<InterruptServer> m_interrupts;
};

} // namespace vxi11
