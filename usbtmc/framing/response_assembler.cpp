#include "response_assembler.h"

#include "usbtmc_header.h"

#include <algorithm>
#include <cstring>

namespace usbtmc {

ResponseAssembler::ResponseAssembler(std::uint8_t tag, std::uint32_t requested,
                                     std::span<char> into)
    : m_tag(tag), m_requested(requested), m_into(into.data())
{
}

ResponseAssembler::State ResponseAssembler::feed(std::span<const std::uint8_t> transfer)
{
    if (m_state == State::AwaitingHeader) {
        m_state = feedHeader(transfer);
    } else if (m_state == State::AwaitingData) {
        m_state = feedData(transfer);
    }
    return m_state;
}

ResponseAssembler::State ResponseAssembler::feedHeader(std::span<const std::uint8_t> transfer)
{
    if (transfer.empty()) {
        // Some devices answer their first request with an empty transfer, or a ZLP from an
        // earlier answer is still queued: one is let pass, a second is an error.
        if (m_emptyRetried) {
            return State::EmptyResponse;
        }
        m_emptyRetried = true;
        return State::AwaitingHeader;
    }
    if (transfer.size() < kHeaderSize) {
        return State::ShortHeader;
    }
    const InHeader header = decodeInHeader(transfer);
    if (header.msgId != static_cast<std::uint8_t>(MsgId::DevDepMsgIn)) {
        return State::WrongMsgId;
    }
    if (header.tag != m_tag) {
        return State::WrongTag;
    }
    if (header.transferSize > m_requested) {
        return State::OversizedTransfer;
    }
    m_transferSize = header.transferSize;
    m_endOfMessage = header.endOfMessage;
    if (m_into == nullptr) {
        m_ownPayload.resize(m_transferSize);
        m_into = m_ownPayload.data();
    }
    return feedData(transfer.subspan(kHeaderSize));
}

ResponseAssembler::State ResponseAssembler::feedData(std::span<const std::uint8_t> data)
{
    const std::size_t missing = m_transferSize - m_size;
    if (missing > 0 && data.empty() && m_state == State::AwaitingData) {
        return State::TruncatedTransfer;
    }
    // Whatever follows the TransferSize bytes is padding.
    const std::size_t taken = std::min(missing, data.size());
    if (taken > 0) {
        std::memcpy(m_into + m_size, data.data(), taken);
        m_size += taken;
    }
    // Some devices put the header only in the first transfer of a long answer and send the
    // rest as plain data.
    return m_size < m_transferSize ? State::AwaitingData : State::Complete;
}

void ResponseAssembler::endShort()
{
    if (!canEndShort()) {
        return;
    }
    // With TransferSize overstated the padding was taken as data: a message is padded to a
    // multiple of 4 with at most 3 zero bytes, which no text answer ends in.
    for (int i = 0; i < 3 && m_size > 1 && m_into[m_size - 1] == '\0'; ++i) {
        --m_size;
    }
    m_state = State::Complete;
}

std::size_t ResponseAssembler::nextTransferLimit() const
{
    if (m_state == State::AwaitingData) {
        return m_transferSize - m_size + 3; // the rest and at most 3 bytes of padding
    }
    return paddedSize(kHeaderSize + std::size_t{m_requested});
}

const char* stateName(ResponseAssembler::State state)
{
    switch (state) {
    case ResponseAssembler::State::AwaitingHeader:
        return "awaiting header";
    case ResponseAssembler::State::AwaitingData:
        return "awaiting data";
    case ResponseAssembler::State::Complete:
        return "complete";
    case ResponseAssembler::State::EmptyResponse:
        return "empty response";
    case ResponseAssembler::State::ShortHeader:
        return "short header";
    case ResponseAssembler::State::WrongMsgId:
        return "wrong MsgID";
    case ResponseAssembler::State::WrongTag:
        return "wrong bTag";
    case ResponseAssembler::State::OversizedTransfer:
        return "TransferSize larger than requested";
    case ResponseAssembler::State::TruncatedTransfer:
        return "transfer ended before TransferSize bytes";
    }
    return "unknown";
}

} // namespace usbtmc
