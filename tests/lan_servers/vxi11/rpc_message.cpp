/*
 * Builds and reads RPC messages as plain byte strings, so that nothing here touches a socket. An
 * outgoing message is made by acceptedReply, rpcMismatchReply or callMessage and then framed by
 * markRecord; incoming bytes go through RecordAssembler::feed, whose whole records parseCall takes
 * apart. Only the assembler keeps state between calls.
 */
#include "rpc_message.h"

#include "vxi11_numbers.h"

#include <algorithm>

namespace {

constexpr std::size_t kMaxAuthBody = 400;

// The credential or the verifier: a flavour and an opaque body of at most 400 bytes.
void skipAuth(XdrReader& reader)
{
    reader.uint();
    reader.opaque(kMaxAuthBody);
}

void putReplyStart(XdrWriter& writer, std::uint32_t xid)
{
    writer.putUint(xid);
    writer.putUint(rpc::kReply);
}

} // namespace

std::optional<RpcCall> parseCall(std::string_view record)
{
    XdrReader reader(record);
    RpcCall call;
    call.xid = reader.uint();
    // Both words are tested before the rest is read, so a reply or a call of another RPC version
    // ends here. isCallOfOtherRpcVersion tells the two apart.
    if (reader.uint() != rpc::kCall || reader.uint() != rpc::kVersion) {
        return std::nullopt;
    }
    call.program = reader.uint();
    call.version = reader.uint();
    call.procedure = reader.uint();
    skipAuth(reader);
    skipAuth(reader);
    // One check after all the reads covers a header cut short at any of them.
    if (reader.failed()) {
        return std::nullopt;
    }
    call.arguments = std::string(reader.rest());
    return call;
}

bool isCallOfOtherRpcVersion(std::string_view record)
{
    XdrReader reader(record);
    reader.uint();
    const bool call = reader.uint() == rpc::kCall;
    const std::uint32_t version = reader.uint();
    return !reader.failed() && call && version != rpc::kVersion;
}

std::string acceptedReply(std::uint32_t xid, std::uint32_t acceptStat, std::string_view results)
{
    XdrWriter writer;
    putReplyStart(writer, xid);
    writer.putUint(rpc::kMsgAccepted);
    writer.putUint(rpc::kAuthNone);
    writer.putOpaque({});
    writer.putUint(acceptStat);
    writer.putRaw(results);
    return writer.take();
}

// The lowest and highest version served follow the accept status as its results.
std::string programMismatchReply(std::uint32_t xid, std::uint32_t low, std::uint32_t high)
{
    XdrWriter versions;
    versions.putUint(low);
    versions.putUint(high);
    return acceptedReply(xid, rpc::kProgMismatch, versions.bytes());
}

std::string rpcMismatchReply(std::uint32_t xid)
{
    XdrWriter writer;
    putReplyStart(writer, xid);
    writer.putUint(rpc::kMsgDenied);
    writer.putUint(rpc::kRpcMismatch);
    // Lowest and highest RPC version served: the same one twice.
    writer.putUint(rpc::kVersion);
    writer.putUint(rpc::kVersion);
    return writer.take();
}

std::string callMessage(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                        std::uint32_t procedure, std::string_view arguments)
{
    XdrWriter writer;
    writer.putUint(xid);
    writer.putUint(rpc::kCall);
    writer.putUint(rpc::kVersion);
    writer.putUint(program);
    writer.putUint(version);
    writer.putUint(procedure);
    for (int i = 0; i < 2; ++i) { // credential and verifier
        writer.putUint(rpc::kAuthNone);
        writer.putOpaque({});
    }
    writer.putRaw(arguments);
    return writer.take();
}

std::string markRecord(std::string_view message, std::size_t fragmentSize)
{
    const std::size_t size =
        fragmentSize == 0 ? std::max<std::size_t>(message.size(), 1) : fragmentSize;
    XdrWriter writer;
    // The body runs once even for an empty message, which gives a lone last-fragment mark of
    // length 0. A message of 20 bytes with fragmentSize 8 gives 8, 8 and 4, and only the 4 carries
    // the last-fragment bit.
    do {
        const std::size_t length = std::min(size, message.size());
        const bool last = length == message.size();
        writer.putUint(static_cast<std::uint32_t>(length) | (last ? rpc::kLastFragment : 0));
        writer.putRaw(message.substr(0, length));
        message.remove_prefix(length);
    } while (!message.empty());
    return writer.take();
}

std::vector<std::string> RecordAssembler::feed(std::string_view bytes)
{
    std::vector<std::string> records;
    m_pending.append(bytes);
    std::size_t used = 0;
    while (!m_failed && m_pending.size() - used >= 4) {
        XdrReader reader(std::string_view(m_pending).substr(used, 4));
        const std::uint32_t mark = reader.uint();
        const std::size_t length = mark & ~rpc::kLastFragment;
        // The bound is on the whole record, not on one fragment, and is tested before the
        // fragment's body has come: an oversized mark fails at once instead of being buffered for.
        if (m_record.size() + length > m_maxRecord) {
            m_failed = true;
            break;
        }
        // The mark stays in m_pending with the partial body and is read again on the next feed.
        if (m_pending.size() - used - 4 < length) {
            break;
        }
        m_record.append(m_pending, used + 4, length);
        used += 4 + length;
        if ((mark & rpc::kLastFragment) != 0) {
            records.push_back(std::move(m_record));
            m_record.clear();
        }
    }
    // Drops the consumed fragments in one go after the loop, since `used` indexes into m_pending
    // until then.
    m_pending.erase(0, used);
    return records;
}
