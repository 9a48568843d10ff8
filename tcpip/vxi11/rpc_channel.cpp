#include "rpc_channel.h"

#include <random>

namespace vxi11 {

namespace {

constexpr std::uint32_t kLastFragment = 0x80000000u;
// A reply's header up to its verifier's length (xid, type, status, flavor, length); the
// verifier's body and the accept status follow.
constexpr std::size_t kReplyHeadSize = 20;

std::uint32_t firstXid()
{
    std::random_device seed;
    return static_cast<std::uint32_t>(seed());
}

} // namespace

RpcChannel::RpcChannel(std::unique_ptr<TcpStream> stream)
    : m_stream(std::move(stream)), m_reader(*m_stream), m_xid(firstXid())
{
}

std::string& RpcChannel::beginCall(RpcProgram program, std::uint32_t procedure)
{
    m_message.assign(4, '\0'); // the record mark, once the length is known
    XdrEncoder out(m_message);
    encodeCallHeader(out, ++m_xid, program, procedure);
    return m_message;
}

ViStatus RpcChannel::failed(ViStatus status)
{
    if (status != VI_ERROR_TMO && status != VI_ERROR_ABORT) {
        m_broken = true;
    }
    return status;
}

ViStatus RpcChannel::sendPending(const Deadline& deadline, const CallCut* cut)
{
    if (m_unsent.empty()) {
        return VI_SUCCESS;
    }
    const TcpStream::Sent sent = m_stream->send(m_unsent, deadline, cut);
    m_unsent.erase(0, sent.count);
    return sent.status;
}

ViStatus RpcChannel::call(const Deadline& deadline, const CallCut* cut, std::uint64_t resultLimit)
{
    if (m_broken) {
        return VI_ERROR_CONN_LOST;
    }
    writeBigEndian32(m_message.data(),
                     kLastFragment | static_cast<std::uint32_t>(m_message.size() - 4));
    if (const ViStatus status = sendPending(deadline, cut); status != VI_SUCCESS) {
        return failed(status);
    }
    const TcpStream::Sent sent = m_stream->send(m_message, deadline, cut);
    if (sent.status != VI_SUCCESS) {
        if (sent.count > 0) {
            m_unsent = m_message.substr(sent.count);
        }
        return failed(sent.status);
    }
    return readReplyHeader(deadline, cut, resultLimit);
}

ViStatus RpcChannel::readReplyHeader(const Deadline& deadline, const CallCut* cut,
                                     std::uint64_t resultLimit)
{
    for (;;) {
        if (const ViStatus status = m_reader.begin(deadline, cut); status != VI_SUCCESS) {
            return failed(status);
        }
        char head[kReplyHeadSize + kMaxAuthLength + 4];
        std::size_t have = 0;
        // A reply that is too short for a header is no reply at all.
        if (const ViStatus status = m_reader.read(std::span<char>(head, 8), deadline, cut);
            status != VI_SUCCESS) {
            return failed(status == VI_ERROR_IO ? VI_ERROR_IO : status);
        }
        have = 8;
        {
            XdrDecoder peek(std::span<const char>(head, have));
            const ReplyHeader header = decodeReplyHeader(peek, m_xid);
            if (header.kind == ReplyKind::NotOurs) {
                continue; // begin() skips it
            }
            if (header.kind == ReplyKind::Malformed && peek.ok()) {
                return failed(VI_ERROR_IO);
            }
        }
        // Ours: its length, which a reply with the longest verifier may have, is checked now.
        if (m_reader.limitRecord(kReplyHeadSize + kMaxAuthLength + 4 + resultLimit) != VI_SUCCESS) {
            return failed(VI_ERROR_IO);
        }
        // Ours: reply status, verifier (flavor, length), and then its body.
        if (const ViStatus status =
                m_reader.read(std::span<char>(head + have, kReplyHeadSize - have), deadline, cut);
            status != VI_SUCCESS) {
            return failed(status);
        }
        have = kReplyHeadSize;
        const std::uint32_t replyStatus = readBigEndian32(head + 8);
        if (replyStatus == 0) {
            const std::uint32_t authLength = readBigEndian32(head + 16);
            if (authLength > kMaxAuthLength) {
                return failed(VI_ERROR_IO);
            }
            const std::size_t rest = xdrPadded(authLength) + 4;
            if (const ViStatus status =
                    m_reader.read(std::span<char>(head + have, rest), deadline, cut);
                status != VI_SUCCESS) {
                return failed(status);
            }
            have += rest;
        } else {
            have = 12; // denied: what follows is the reason, which the status tells well enough
        }
        XdrDecoder in(std::span<const char>(head, have));
        const ReplyHeader header = decodeReplyHeader(in, m_xid);
        switch (header.kind) {
        case ReplyKind::Results:
            return VI_SUCCESS;
        case ReplyKind::Refused:
            if (const ViStatus status = m_reader.skipRest(deadline, cut); status != VI_SUCCESS) {
                return failed(status);
            }
            return header.refusal;
        case ReplyKind::NotOurs:
        case ReplyKind::Malformed:
            break;
        }
        return failed(VI_ERROR_IO);
    }
}

ViStatus RpcChannel::readResults(std::string& into, std::size_t limit, const Deadline& deadline,
                                 const CallCut* cut)
{
    const ViStatus status = m_reader.readRest(into, limit, deadline, cut);
    return status == VI_SUCCESS ? VI_SUCCESS : failed(status);
}

ViStatus RpcChannel::finishReply(const Deadline& deadline, const CallCut* cut)
{
    // Empty fragments may still close the record; a byte more is no reply we know.
    std::string extra;
    const ViStatus status = m_reader.readRest(extra, 0, deadline, cut);
    return status == VI_SUCCESS ? VI_SUCCESS : failed(status);
}

} // namespace vxi11
