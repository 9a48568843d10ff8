// Puts together the answer to one REQUEST_DEV_DEP_MSG_IN from the bulk-IN transfers that carry
// it: header checks, payload without padding, and the quirks devices are known for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

    // The payload goes into `into` when given (room for `requested` bytes: a large answer is
    // then copied once, from the transfer into the caller's memory), else into the
    // assembler's own.
    ResponseAssembler(std::uint8_t tag, std::uint32_t requested, std::span<char> into = {});
    // It points into its own payload: never copied or moved.
    ResponseAssembler(const ResponseAssembler&) = delete;
    ResponseAssembler& operator=(const ResponseAssembler&) = delete;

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
    bool canEndShort() const { return m_state == State::AwaitingData && m_size > 0; }
    void endShort();

    // The most bytes the next transfer can carry: what a read buffer must hold, less the
    // room a caller adds so that a transfer ending on a packet boundary ends with its ZLP.
    std::size_t nextTransferLimit() const;

    std::string_view payload() const { return {m_into, m_size}; }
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
    char* m_into;           // where the payload goes: the caller's memory or m_ownPayload
    std::size_t m_size = 0; // payload bytes so far
    std::string m_ownPayload;
};

const char* stateName(ResponseAssembler::State state);

} // namespace usbtmc
