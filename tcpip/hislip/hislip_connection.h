// One open HiSLIP session as the core sees it: messages on the synchronous channel (Data and
// DataEnd under MessageIDs, answers read straight into the caller's memory, a read that stops
// inside a message continued by the next), and on the asynchronous one the status byte, locks,
// remote/local control, the device clear handshake and service requests.
#pragma once

#include "hislip_async_channel.h"
#include "hislip_attributes.h"
#include "hislip_channel.h"
#include "transport.h"

#include <atomic>
#include <memory>
#include <string>

namespace tcpip::hislip {

class HislipConnection final : public InstrumentConnection {
  public:
    struct Opened {
        std::string resourceName;
        std::shared_ptr<SessionState> state;
        std::unique_ptr<Channel> sync;
        std::unique_ptr<Channel> async;
        std::uint64_t serverMaximum = 0; // the largest payload the server takes
    };
    explicit HislipConnection(Opened opened);
    ~HislipConnection() override;

    InstrumentDescription describe() const override;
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
    ReadCount fill(std::span<char> into, const Deadline& deadline);
    ViStatus nextHeader(const Deadline& deadline);
    ViStatus prepareToSend(const Deadline& deadline);
    ViStatus clearHandshake(const Deadline& deadline);
    ViStatus exchangeMaximumMessageSize(const Deadline& deadline);
    ViStatus sendOnSync(MessageType type, std::string_view payload, const Deadline& deadline);
    std::uint8_t takeDelivered() { return m_delivered.exchange(false) ? 1 : 0; }
    // A lost connection, or the status itself; a lost one is lost for good.
    ViStatus settle(ViStatus status);
    void loseConnection();
    bool lost() const { return m_lost; }

    std::string m_resourceName;
    std::shared_ptr<SessionState> m_state;
    std::atomic<bool> m_lost{false};
    CallCut m_cut;
    std::unique_ptr<Channel> m_sync;
    std::unique_ptr<AsyncChannel> m_async;
    std::uint64_t m_serverMaximum;
    std::uint32_t m_agreedKb; // the size the server was last told

    // Sending.
    std::uint32_t m_nextId = kFirstMessageId;
    std::atomic<std::uint32_t> m_lastSentId{kFirstMessageId - 2};
    std::atomic<bool> m_delivered{false}; // RMT-delivered, for the next message

    // Reading: the message under way and what was read past a termination character.
    bool m_inMessage = false;
    bool m_messageEnds = false; // DataEnd
    bool m_messageStale = false;
    std::uint64_t m_payloadLeft = 0;
    std::string m_buffered;
    std::size_t m_bufferedAt = 0;
    std::atomic<char> m_termChar{'\n'};
    std::atomic<bool> m_termCharEnabled{false};
};

} // namespace tcpip::hislip
