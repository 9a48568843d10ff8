#include "hislip_channel.h"

#include <algorithm>
#include <array>

namespace tcpip::hislip {

ViStatus Channel::send(const Header& header, std::string_view payload, const Deadline& deadline,
                       const CallCut* cut)
{
    // The rest of a message a time-out or a cut stopped part-way goes first: the server reads
    // whole messages, so the stream stays whole.
    m_begun = false;
    if (!m_unsent.empty()) {
        const TcpStream::Sent rest = m_stream->send(m_unsent, deadline, cut);
        m_unsent.erase(0, rest.count);
        if (rest.status != VI_SUCCESS) {
            return rest.status;
        }
    }
    const HeaderBytes head = encodeHeader(header);
    const TcpStream::Sent sent = m_stream->send(head, payload, deadline, cut);
    m_begun = sent.count > 0;
    if (sent.status != VI_SUCCESS && m_begun && sent.status != VI_ERROR_CONN_LOST) {
        // Only what did not go is kept, for before the next message.
        if (sent.count < head.size()) {
            m_unsent.assign(head.data() + sent.count, head.size() - sent.count);
            m_unsent.append(payload);
        } else {
            m_unsent.assign(payload.substr(sent.count - head.size()));
        }
    }
    return sent.status;
}

ViStatus Channel::receiveMore(std::size_t limit, const Deadline& deadline, const CallCut* cut)
{
    // A header is mostly waited for (the answer is on its way): one receive that waits in the
    // kernel, as a raw socket's answer does, rather than a readiness wait and then a receive.
    const TcpStream::Received got =
        m_stream->receiveAnswer(std::span<char>(m_inbox.get(), limit), deadline, cut);
    m_inboxEnd = got.count;
    m_inboxAt = 0;
    return got.status;
}

TcpStream::Received Channel::receiveSome(std::span<char> into, const Deadline& deadline,
                                         const CallCut* cut)
{
    if (m_inboxAt == m_inboxEnd && !into.empty() && into.size() <= kLargestBufferedRead) {
        if (const ViStatus status = receiveMore(kInboxSize, deadline, cut); status != VI_SUCCESS) {
            return {status, 0};
        }
    }
    if (m_inboxAt < m_inboxEnd) {
        const std::size_t size = std::min(into.size(), m_inboxEnd - m_inboxAt);
        std::copy_n(m_inbox.get() + m_inboxAt, size, into.data());
        m_inboxAt += size;
        return {VI_SUCCESS, size};
    }
    // A large read straight into the caller's memory, and what comes past it (the next
    // message's header, mostly) into the inbox in the same receive.
    const TcpStream::Received got = m_stream->receiveAnswer(
        into, std::span<char>(m_inbox.get(), kHeaderReceive), deadline, cut);
    if (got.count <= into.size()) {
        return got;
    }
    m_inboxAt = 0;
    m_inboxEnd = got.count - into.size();
    return {got.status, into.size()};
}

Channel::Received Channel::receiveHeader(const Deadline& deadline, const CallCut* cut)
{
    while (m_headerHave < kHeaderSize) {
        if (m_inboxAt == m_inboxEnd) {
            if (const ViStatus status = receiveMore(kHeaderReceive, deadline, cut);
                status != VI_SUCCESS) {
                return {status, {}};
            }
        }
        const std::size_t size = std::min(kHeaderSize - m_headerHave, m_inboxEnd - m_inboxAt);
        std::copy_n(m_inbox.get() + m_inboxAt, size, m_header.data() + m_headerHave);
        m_inboxAt += size;
        m_headerHave += size;
    }
    m_headerHave = 0;
    const std::optional<Header> header = decodeHeader(m_header);
    if (!header) {
        return {VI_ERROR_IO, {}};
    }
    return {VI_SUCCESS, *header};
}

Channel::Payload Channel::receivePayload(std::uint64_t length, std::size_t limit,
                                         const Deadline& deadline, const CallCut* cut)
{
    Payload payload;
    if (length > kLargestControlPayload) {
        payload.status = VI_ERROR_IO;
        return payload;
    }
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(length, limit));
    payload.bytes.resize(kept);
    for (std::size_t have = 0; have < kept;) {
        const TcpStream::Received got =
            receiveSome(std::span<char>(payload.bytes).subspan(have), deadline, cut);
        have += got.count;
        if (got.status != VI_SUCCESS) {
            payload.status = got.status;
            return payload;
        }
    }
    std::uint64_t rest = length - kept;
    payload.status = skip(rest, deadline, cut);
    return payload;
}

ViStatus Channel::skip(std::uint64_t& length, const Deadline& deadline, const CallCut* cut)
{
    std::array<char, 16384> scratch{};
    while (length > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
        const TcpStream::Received got =
            receiveSome(std::span<char>(scratch.data(), want), deadline, cut);
        length -= got.count;
        if (got.status != VI_SUCCESS) {
            return got.status;
        }
    }
    return VI_SUCCESS;
}

} // namespace tcpip::hislip
