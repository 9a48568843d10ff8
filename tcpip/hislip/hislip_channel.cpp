#include "hislip_channel.h"

#include "wait_status.h"

#include <algorithm>
#include <array>

#include <poll.h>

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
    std::string message;
    message.reserve(kHeaderSize + payload.size());
    message.append(head.data(), head.size());
    message.append(payload);
    const TcpStream::Sent sent = m_stream->send(message, deadline, cut);
    m_begun = sent.count > 0;
    if (sent.status != VI_SUCCESS && m_begun && sent.status != VI_ERROR_CONN_LOST) {
        m_unsent = message.substr(sent.count); // goes before the next message
    }
    return sent.status;
}

ViStatus Channel::receiveMore(const Deadline& deadline, const CallCut* cut)
{
    // A header is mostly waited for (the answer is on its way): one poll, then one receive,
    // rather than a receive that finds nothing first.
    if (const ViStatus waited =
            waitStatus(descriptor_io::waitFor(m_stream->descriptor(), POLLIN, deadline, cut));
        waited != VI_SUCCESS) {
        return waited;
    }
    const TcpStream::Received got = m_stream->receiveSome(m_inbox, deadline, cut);
    m_inboxEnd = got.count;
    m_inboxAt = 0;
    return got.status;
}

TcpStream::Received Channel::receiveSome(std::span<char> into, const Deadline& deadline,
                                         const CallCut* cut)
{
    if (m_inboxAt < m_inboxEnd) {
        const std::size_t size = std::min(into.size(), m_inboxEnd - m_inboxAt);
        std::copy_n(m_inbox.data() + m_inboxAt, size, into.data());
        m_inboxAt += size;
        return {VI_SUCCESS, size};
    }
    return m_stream->receiveSome(into, deadline, cut);
}

Channel::Received Channel::receiveHeader(const Deadline& deadline, const CallCut* cut)
{
    while (m_headerHave < kHeaderSize) {
        if (m_inboxAt == m_inboxEnd) {
            if (const ViStatus status = receiveMore(deadline, cut); status != VI_SUCCESS) {
                return {status, {}};
            }
        }
        const std::size_t size = std::min(kHeaderSize - m_headerHave, m_inboxEnd - m_inboxAt);
        std::copy_n(m_inbox.data() + m_inboxAt, size, m_header.data() + m_headerHave);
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
