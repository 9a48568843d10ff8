#include "usbtmc_messages.h"

#include "response_assembler.h"
#include "usbtmc_header.h"
#include "usbtmc_log.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace usbtmc {

namespace {

// Large answers come in several requests, each a transfer the bus moves without a pause; four
// megabytes keep the buffer modest and the requests' own round trips a small share of a large
// block's time.
constexpr std::size_t kMaxRequest = UsbtmcMessages::kReadAhead;
// A write is one USBTMC transfer, as the kernel's driver sends it, handed to the bus in pieces
// of a megabyte (header included in the first): a header per piece would slow a large write
// and buys a device nothing.
constexpr std::size_t kOutPiece = 1024 * 1024;

// What an abort may add to a call that timed out: a device that answers needs a few control
// transfers; one that does not is given up on and cleared before the next message.
constexpr std::chrono::milliseconds kAbortBound{120};

// After a short packet before TransferSize bytes, how long to wait for the rest from a device
// that sends its answer in several transfers under one header; a device that overstated
// TransferSize has its answer returned after this, not after the whole time-out.
constexpr std::chrono::milliseconds kRestOfAnswerWait{40};

std::size_t roundUp(std::size_t size, std::size_t multiple)
{
    return (size + multiple - 1) / multiple * multiple;
}

} // namespace

UsbtmcMessages::UsbtmcMessages(UsbtmcPipes& pipes, const UsbtmcInterface& interface)
    : m_pipes(pipes), m_interface(interface), m_control(pipes, interface)
{
}

void UsbtmcMessages::noteControl(ViStatus status)
{
    m_controlSilent = status == VI_ERROR_TMO;
}

void UsbtmcMessages::abortBulkIn(std::uint8_t tag)
{
    if (m_controlSilent) {
        m_needsClear = true;
        return;
    }
    const ViStatus status = m_control.abortBulkIn(tag, Deadline(kAbortBound));
    noteControl(status);
    m_needsClear = m_needsClear || status != VI_SUCCESS;
}

void UsbtmcMessages::abortBulkOut(std::uint8_t tag)
{
    if (m_controlSilent) {
        m_needsClear = true;
        return;
    }
    const ViStatus status = m_control.abortBulkOut(tag, Deadline(kAbortBound));
    noteControl(status);
    m_needsClear = m_needsClear || status != VI_SUCCESS;
}

void UsbtmcMessages::clearIfNeeded(const Deadline& deadline)
{
    if (m_needsClear && !m_controlSilent) {
        // A device that does not take the clear either may still take the message.
        const ViStatus status = m_control.clear(deadline.within(kAbortBound));
        noteControl(status);
        m_needsClear = status != VI_SUCCESS;
    }
}

ViStatus UsbtmcMessages::bulkFailed(const char* step, PipeResult result, bool bulkIn,
                                    std::uint8_t tag)
{
    if (result.error == PipeError::Io && m_pipes.deviceGone()) {
        result.error = PipeError::NoDevice;
    }
    const ViStatus status = statusOf(result.error);
    logFailure(m_interface.name, step, "transfer failed", m_pipes.causeKind(), result.cause,
               status);
    if (result.error == PipeError::Timeout || result.error == PipeError::Interrupted) {
        // A closed session's call, cut short, is aborted as a time-out is: the next session
        // may have a device of its own (the node's) that knows nothing of this one's state.
        if (bulkIn) {
            abortBulkIn(tag);
        } else {
            abortBulkOut(tag);
        }
    } else if (result.error == PipeError::Stall) {
        // A halted endpoint: the halt is cleared now, and the device's half-done transfer by
        // the clear before the next message.
        const std::uint8_t endpoint = bulkIn ? m_interface.bulkIn : m_interface.bulkOut;
        const PipeResult cleared = m_pipes.clearHalt(endpoint);
        if (!cleared.ok()) {
            logFailure(m_interface.name, "clear halt", "refused", m_pipes.causeKind(),
                       cleared.cause, statusOf(cleared.error));
        }
        m_needsClear = true;
    } else if (result.error != PipeError::NoDevice) {
        // Any other failure leaves the device's state unknown: what it still has queued must
        // not become the next query's answer.
        m_needsClear = true;
    }
    return status;
}

ViStatus UsbtmcMessages::sendTransfer(std::uint8_t tag, std::span<const std::uint8_t> transfer,
                                      const Deadline& deadline)
{
    const PipeResult sent = failedIfShort(m_pipes.bulkOut(transfer, deadline), transfer.size());
    return sent.ok() ? VI_SUCCESS : bulkFailed("bulk-OUT", sent, false, tag);
}

InstrumentConnection::WriteCount UsbtmcMessages::writeCounted(std::string_view bytes,
                                                              bool endOfMessage,
                                                              std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    clearIfNeeded(deadline);
    // What each piece of the transfer carries of the message, in the order they go out.
    std::vector<std::size_t> carried;
    std::uint8_t tag = 0; // taken with the first piece: a call that sends nothing takes none
    const std::size_t total = kHeaderSize + bytes.size();
    std::size_t position = 0; // in the transfer, header included
    const OutTransferSource next = [&](std::vector<std::uint8_t>& piece) {
        // A message without END and without bytes needs no transfer; one with END and no
        // bytes is a header with END alone.
        if (position == total || (bytes.empty() && !endOfMessage)) {
            return false;
        }
        const std::size_t size = std::min(total - position, kOutPiece);
        const bool last = position + size == total;
        // The buffer is a slot's own, used again: only the padding after the end needs clearing.
        piece.resize(last ? size + (paddedSize(total) - total) : size);
        std::size_t headerBytes = 0;
        if (position == 0) {
            tag = m_tags.next();
            const Header header =
                encodeDevDepMsgOut(tag, static_cast<std::uint32_t>(bytes.size()), endOfMessage);
            std::copy(header.begin(), header.end(), piece.begin());
            headerBytes = kHeaderSize;
        }
        const std::size_t payload = size - headerBytes;
        std::copy_n(bytes.data() + (position + headerBytes - kHeaderSize), payload,
                    piece.begin() + static_cast<std::ptrdiff_t>(headerBytes));
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(size), piece.end(), 0);
        carried.push_back(payload);
        position += size;
        return true;
    };
    std::size_t done = 0;
    const PipeResult sent = m_pipes.bulkOutSeries(next, deadline, done);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < done; ++i) {
        taken += carried[i];
    }
    if (!sent.ok()) {
        // An abort ends the transfer under way; a message begun by an earlier call (END off)
        // is the device's, and only a clear keeps it from the start of the next message.
        m_needsClear = m_needsClear || done > 0;
        const ViStatus status = bulkFailed("bulk-OUT", sent, false, tag);
        // The part of the failed piece the device took, less the header where it has one.
        const std::size_t headerBytes = done == 0 ? kHeaderSize : 0;
        const std::size_t moved =
            sent.transferred > headerBytes ? sent.transferred - headerBytes : 0;
        return {status, taken + std::min(moved, carried[done])};
    }
    m_controlSilent = false; // bulk traffic again: a device may take control requests once more
    return {VI_SUCCESS, taken};
}

UsbtmcMessages::ReadResult UsbtmcMessages::read(std::size_t maxBytes,
                                                std::chrono::milliseconds timeout)
{
    ReadResult result;
    // Grown a request at a time, so a large count costs only what arrives.
    const MakeSpace grow = [](void* target, std::size_t filled, std::size_t wanted) {
        std::string& data = *static_cast<std::string*>(target);
        data.resize(filled + wanted);
        return data.data() + filled;
    };
    const InstrumentConnection::ReadCount answer =
        readAnswer(maxBytes, timeout, grow, &result.data);
    result.status = answer.status;
    result.data.resize(answer.count);
    return result;
}

InstrumentConnection::ReadCount UsbtmcMessages::readInto(std::span<char> buffer,
                                                         std::chrono::milliseconds timeout)
{
    const MakeSpace within = [](void* target, std::size_t filled, std::size_t) {
        return static_cast<char*>(target) + filled;
    };
    return readAnswer(buffer.size(), timeout, within, buffer.data());
}

InstrumentConnection::ReadCount UsbtmcMessages::readAnswer(std::size_t maxBytes,
                                                           std::chrono::milliseconds timeout,
                                                           MakeSpace makeSpace, void* target)
{
    // One deadline for every request the answer takes.
    const Deadline deadline(timeout);
    std::size_t filled = 0;
    bool endOfMessage = false;
    while (!endOfMessage && filled < maxBytes) {
        // (The first request goes out without a look at the clock: the deadline is new.)
        if (filled > 0 && deadline.expired()) {
            // An answer that never ends is cut at the time-out, not at the count.
            logFailure(m_interface.name, "read", "no END by the time-out", {}, {}, VI_ERROR_TMO);
            return {VI_ERROR_TMO, 0};
        }
        const std::size_t wanted = std::min(maxBytes - filled, kMaxRequest);
        std::size_t got = 0;
        const ViStatus status =
            requestAnswer(wanted, makeSpace(target, filled, wanted), got, endOfMessage, deadline);
        if (viFailed(status)) {
            return {status, 0};
        }
        if (got == 0 && !endOfMessage) {
            // An answer with no data and no END would have the host ask for ever.
            logFailure(m_interface.name, "read", "empty answer without END", {}, {}, VI_ERROR_IO);
            return {VI_ERROR_IO, 0};
        }
        filled += got;
    }
    return {endOfMessage ? VI_SUCCESS : VI_SUCCESS_MAX_CNT, filled};
}

ViStatus UsbtmcMessages::requestAnswer(std::size_t wanted, char* into, std::size_t& got,
                                       bool& endOfMessage, const Deadline& deadline)
{
    const std::uint8_t tag = m_tags.next();
    const auto requested = static_cast<std::uint32_t>(wanted);
    ResponseAssembler assembler(tag, requested, std::span(into, wanted));
    const std::size_t packet = m_interface.bulkInPacketSize;
    // One packet more than the answer can fill, so that an answer ending on a packet boundary
    // is ended by its zero-length packet and leaves none behind.
    const auto bufferSize = [&] { return roundUp(assembler.nextTransferLimit(), packet) + packet; };
    // The first transfer's room is the most any transfer of the answer needs. Left
    // uninitialised: the bus fills what is read, and zeroing it would cost a pass over every
    // large block.
    const std::size_t capacity = bufferSize();
    const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[capacity]);
    std::span<std::uint8_t> buffer(storage.get(), capacity);

    const Header request = encodeRequestDevDepMsgIn(tag, requested);
    PipeResult sent;
    PipeResult received = m_pipes.request(request, buffer, deadline, sent);
    sent = failedIfShort(sent, request.size());
    if (!sent.ok()) {
        const ViStatus status = bulkFailed("bulk-OUT", sent, false, tag);
        // A request cut or timed out on its way may have reached the device all the same (the
        // bus moved it before the cancel took): the abort then finds nothing in progress, and
        // the device answers the request later, under this tag. Only a clear before the next
        // message keeps that answer from it.
        if (sent.error == PipeError::Timeout || sent.error == PipeError::Interrupted) {
            m_needsClear = true;
        }
        return status;
    }
    bool first = true;
    while (assembler.needsMore()) {
        const bool mayEndShort = assembler.canEndShort();
        if (!first) {
            const Deadline wait = mayEndShort ? deadline.within(kRestOfAnswerWait) : deadline;
            buffer = std::span(storage.get(), std::min(bufferSize(), capacity));
            received = m_pipes.bulkIn(buffer, wait);
        }
        first = false;
        if (received.transferred > 0 || received.ok()) {
            assembler.feed(buffer.first(received.transferred));
            if (!assembler.needsMore()) {
                break;
            }
        }
        if (received.error == PipeError::Timeout && mayEndShort && !deadline.expired()) {
            assembler.endShort(); // no more came: the device overstated TransferSize
        } else if (!received.ok()) {
            return bulkFailed("bulk-IN", received, true, tag);
        }
    }
    if (assembler.failed()) {
        logFailure(m_interface.name, "bulk-IN answer", stateName(assembler.state()), {}, {},
                   VI_ERROR_IO);
        // Whatever else the device has queued for this transfer goes, so the next one starts
        // clean.
        abortBulkIn(tag);
        return VI_ERROR_IO;
    }
    got = std::min(assembler.payload().size(),
                   wanted); // already in place: the assembler refuses more
    endOfMessage = assembler.endOfMessage();
    return VI_SUCCESS;
}

ViStatus UsbtmcMessages::clear(std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    const ViStatus status = m_control.clear(deadline);
    noteControl(status);
    m_needsClear = status != VI_SUCCESS;
    return status == VI_ERROR_IO && deadline.expired() ? VI_ERROR_TMO : status;
}

ViStatus UsbtmcMessages::readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    if (m_pipes.driverReadsStatusByte()) {
        const PipeResult result = m_pipes.driverStatusByte(statusByte, deadline);
        if (!result.ok()) {
            logFailure(m_interface.name, "READ_STATUS_BYTE", "no answer", m_pipes.causeKind(),
                       result.cause, statusOf(result.error));
        }
        return statusOf(result.error);
    }
    m_statusTag = m_statusTag >= 127 ? 2 : static_cast<std::uint8_t>(m_statusTag + 1);
    return m_control.readStatusByte(m_statusTag, statusByte, deadline);
}

ViStatus UsbtmcMessages::assertTrigger(std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    clearIfNeeded(deadline);
    const std::uint8_t tag = m_tags.next();
    const Header trigger = encodeTrigger(tag);
    return sendTransfer(tag, trigger, deadline);
}

ViStatus UsbtmcMessages::remote(RemoteRequest request, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    switch (request) {
    case RemoteRequest::AssertRen:
        return m_control.usb488Request(Usb488Request::RenControl, 1, deadline);
    case RemoteRequest::DeassertRen:
        return m_control.usb488Request(Usb488Request::RenControl, 0, deadline);
    case RemoteRequest::GoToLocal:
        return m_control.usb488Request(Usb488Request::GoToLocal, 0, deadline);
    case RemoteRequest::LocalLockout:
        return m_control.usb488Request(Usb488Request::LocalLockout, 0, deadline);
    }
    return VI_ERROR_NSUP_OPER;
}

} // namespace usbtmc
