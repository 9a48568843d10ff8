/*
 * Carries out the VXI-11 core calls on one RPC channel, each as a strict sequence: beginCall,
 * arguments encoded, call, then results. Short replies are collected whole and decoded by shared
 * helpers, while a device read takes its reply piece by piece so the data lands directly in the
 * caller's buffer. A device's own error becomes a VISA status; a malformed reply goes through the
 * channel's failed() as VI_ERROR_IO.
 */
#include "core_channel.h"

#include "vxi11_errors.h"

namespace vxi11 {

namespace {

// Every fixed result of the core channel fits in this.
constexpr std::size_t kMaxFixedResults = 64;

} // namespace

// Expects beginCall and the arguments to be done already. The call and its reply share one
// deadline, so the reply gets only the time the call left.
ViStatus CoreChannel::callForResults(std::string& results, const Deadline& deadline,
                                     const CallCut* cut)
{
    if (const ViStatus status = m_rpc.call(deadline, cut); status != VI_SUCCESS) {
        return status;
    }
    return m_rpc.readResults(results, kMaxFixedResults, deadline, cut);
}

ViStatus CoreChannel::errorResult(const Deadline& deadline, const CallCut* cut)
{
    std::string results;
    if (const ViStatus status = callForResults(results, deadline, cut); status != VI_SUCCESS) {
        return status;
    }
    XdrDecoder in(results);
    std::int32_t error = 0;
    if (!in.i32(error)) {
        return m_rpc.failed(VI_ERROR_IO);
    }
    return statusOfDeviceError(error);
}

// Reads the value only after a zero error, so a reply that carries nothing but an error is
// reported as that error and not as malformed.
ViStatus CoreChannel::errorThenValue(const std::string& results, std::uint32_t& value)
{
    XdrDecoder in(results);
    std::int32_t error = 0;
    if (!in.i32(error)) {
        return m_rpc.failed(VI_ERROR_IO);
    }
    if (error != NoError) {
        return statusOfDeviceError(error);
    }
    if (!in.u32(value)) {
        return m_rpc.failed(VI_ERROR_IO);
    }
    return VI_SUCCESS;
}

// Passes no cut, so only the deadline bounds the wait. `link` is filled on success alone.
ViStatus CoreChannel::createLink(const CreateLinkParms& parms, Link& link, const Deadline& deadline)
{
    XdrEncoder out(m_rpc.beginCall(kDeviceCore, CreateLink));
    encode(out, parms);
    std::string results;
    if (const ViStatus status = callForResults(results, deadline, nullptr); status != VI_SUCCESS) {
        return status;
    }
    XdrDecoder in(results);
    CreateLinkResp resp;
    if (!decode(in, resp)) {
        // A refusal may carry the error alone.
        XdrDecoder errorOnly(results);
        std::int32_t error = 0;
        // A zero error without the remaining fields is no refusal but a truncated reply, and falls
        // through to VI_ERROR_IO.
        if (errorOnly.i32(error) && error != NoError) {
            return statusOfCreateLinkError(error);
        }
        return m_rpc.failed(VI_ERROR_IO);
    }
    if (resp.error != NoError) {
        return statusOfCreateLinkError(resp.error);
    }
    link.id = resp.link;
    link.abortPort = static_cast<std::uint16_t>(resp.abortPort);
    link.maxRecvSize = resp.maxRecvSize;
    return VI_SUCCESS;
}

ViStatus CoreChannel::write(const WriteParms& parms, std::uint32_t& accepted,
                            const Deadline& deadline, const CallCut* cut)
{
    XdrEncoder out(m_rpc.beginCall(kDeviceCore, DeviceWrite));
    encode(out, parms);
    std::string results;
    if (const ViStatus status = callForResults(results, deadline, cut); status != VI_SUCCESS) {
        return status;
    }
    // Cleared only once a reply is in: a device error leaves 0, a failed call leaves the caller's
    // value untouched.
    accepted = 0;
    return errorThenValue(results, accepted);
}

ViStatus CoreChannel::read(const ReadParms& parms, ReadDestination& into, std::uint32_t& reason,
                           const Deadline& deadline, const CallCut* cut)
{
    XdrEncoder out(m_rpc.beginCall(kDeviceCore, DeviceRead));
    encode(out, parms);
    // error, reason, the data's length, the data and its padding
    const std::uint64_t resultLimit = 12 + xdrPadded(parms.requestSize);
    // XDR pads data to a multiple of four, so a request for 5 bytes allows 12 + 8 = 20 bytes of
    // results.
    if (const ViStatus status = m_rpc.call(deadline, cut, resultLimit); status != VI_SUCCESS) {
        return status;
    }
    RecordReader& results = m_rpc.results();
    char head[12];
    // error, reason, data's length; an error may come without the rest.
    if (const ViStatus status = results.read(std::span<char>(head, 4), deadline, cut);
        status != VI_SUCCESS) {
        return m_rpc.failed(status);
    }
    const auto error = static_cast<std::int32_t>(readBigEndian32(head));
    if (error != NoError) {
        std::string rest;
        // The error's four bytes are already consumed; this takes what remains of the reply. If
        // that fails, its status is returned in place of the device's error.
        if (const ViStatus status = m_rpc.readResults(rest, kMaxFixedResults, deadline, cut);
            status != VI_SUCCESS) {
            return status;
        }
        return statusOfDeviceError(error);
    }
    if (const ViStatus status = results.read(std::span<char>(head + 4, 8), deadline, cut);
        status != VI_SUCCESS) {
        return m_rpc.failed(status);
    }
    // Set before the data is read, so a later failure can still leave a new reason with the
    // caller.
    reason = readBigEndian32(head + 4);
    const std::uint32_t length = readBigEndian32(head + 8);
    // A fixed buffer may be partly filled by earlier reads: with 100 bytes, 90 of them counted,
    // and a request for 64, the room is 10. A growing one is bounded by the request alone.
    const std::size_t room =
        into.growing ? parms.requestSize
                     : std::min<std::size_t>(parms.requestSize, into.fixed.size() - into.count);
    if (length > room) {
        return m_rpc.failed(VI_ERROR_IO); // more than was asked for: not ours to take
    }
    std::span<char> target;
    if (into.growing) {
        // Appends after what the string already holds; the span is taken after the resize, which
        // may move the storage.
        const std::size_t at = into.growing->size();
        into.growing->resize(at + length);
        target = std::span<char>(*into.growing).subspan(at, length);
    } else {
        target = into.fixed.subspan(into.count, length);
    }
    if (const ViStatus status = results.read(target, deadline, cut); status != VI_SUCCESS) {
        // What came before the failure stays the caller's.
        if (into.growing) {
            // Takes off the whole added block, even if part of it arrived, so the string matches
            // the unchanged count.
            into.growing->resize(into.growing->size() - length);
        }
        return m_rpc.failed(status);
    }
    // Advances only when all the data is in. A failure in the padding or the end of the reply
    // still leaves these bytes counted.
    into.count += length;
    char padding[4];
    // At most three bytes: a length of 5 leaves 8 - 5 = 3 to skip, a length of 8 none.
    if (const ViStatus status =
            results.read(std::span<char>(padding, xdrPadded(length) - length), deadline, cut);
        status != VI_SUCCESS) {
        return m_rpc.failed(status);
    }
    return m_rpc.finishReply(deadline, cut);
}

ViStatus CoreChannel::readStatusByte(const GenericParms& parms, std::uint8_t& statusByte,
                                     const Deadline& deadline, const CallCut* cut)
{
    XdrEncoder out(m_rpc.beginCall(kDeviceCore, DeviceReadStb));
    encode(out, parms);
    std::string results;
    if (const ViStatus status = callForResults(results, deadline, cut); status != VI_SUCCESS) {
        return status;
    }
    std::uint32_t stb = 0;
    if (const ViStatus status = errorThenValue(results, stb); status != VI_SUCCESS) {
        return status;
    }
    // Keeps the low eight bits of the 32-bit value, so 0x150 would give 0x50.
    statusByte = static_cast<std::uint8_t>(stb);
    return VI_SUCCESS;
}

ViStatus CoreChannel::callWithoutArguments(CoreProcedure procedure, const Deadline& deadline,
                                           const CallCut* cut)
{
    // The returned encoder is dropped because there is nothing to append; errorResult sends the
    // call begun here.
    m_rpc.beginCall(kDeviceCore, procedure);
    return errorResult(deadline, cut);
}

ViStatus CoreChannel::linkOnly(CoreProcedure procedure, std::uint32_t link,
                               const Deadline& deadline, const CallCut* cut)
{
    XdrEncoder out(m_rpc.beginCall(kDeviceCore, procedure));
    out.u32(link);
    return errorResult(deadline, cut);
}

ViStatus CoreChannel::destroyLink(std::uint32_t link, const Deadline& deadline, const CallCut* cut)
{
    return linkOnly(DestroyLink, link, deadline, cut);
}

ViStatus CoreChannel::unlock(std::uint32_t link, const Deadline& deadline, const CallCut* cut)
{
    return linkOnly(DeviceUnlock, link, deadline, cut);
}

} // namespace vxi11
