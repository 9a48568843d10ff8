// Puts together the answer to one REQUEST_DEV_DEP_MSG_IN from the bulk-IN transfers that carry
// it: header checks, payload without padding, and the quirks devices are known for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace usbtmc {

class ResponseAssembler {
  public:
    enum class State {
        AwaitingHeader,
        AwaitingData, // the header said more than its transfer carried
        Complete,
        EmptyResponse, // a second empty transfer where the header belonged
        ShortHeader,   // fewer than 12 bytes
        WrongMsgId,
        WrongTag,
        OversizedTransfer, // more than was asked for
        TruncatedTransfer, // an empty transfer before TransferSize bytes arrived
    };

    ResponseAssembler(std::uint8_t tag, std::uint32_t requested);

    // One bulk-IN transfer, as a short packet ended it. Returns the state after it.
    State feed(std::span<const std::uint8_t> transfer);

    State state() const { return m_state; }
    bool needsMore() const
    {
        return m_state == State::AwaitingHeader || m_state == State::AwaitingData;
    }
    bool failed() const { return !needsMore() && m_state != State::Complete; }

    // Data came, then a short packet ended the transfer before TransferSize bytes. Either the
    // device overstated TransferSize or it sends the rest in another transfer (a known quirk);
    // the caller waits briefly for that rest and otherwise takes what came with endShort().
    bool canEndShort() const { return m_state == State::AwaitingData && !m_payload.empty(); }
    void endShort();

    // The most bytes the next transfer can carry: what a read buffer must hold, less the
    // room a caller adds so that a transfer ending on a packet boundary ends with its ZLP.
    std::size_t nextTransferLimit() const;

    const std::string& payload() const { return m_payload; }
    bool endOfMessage() const { return m_endOfMessage; }

  private:
    State feedHeader(std::span<const std::uint8_t> transfer);
    State feedData(std::span<const std::uint8_t> data);

    std::uint8_t m_tag;
    std::uint32_t m_requested;
    std::uint32_t m_transferSize = 0;
    bool m_endOfMessage = false;
    bool m_emptyRetried = false;
    State m_state = State::AwaitingHeader;
    std::string m_payload;
};

const char* stateName(ResponseAssembler::State state);

} // namespace usbtmc
