// The formatted-I/O buffers: viBufWrite into the write buffer viPrintf sends, viBufRead through
// the read buffer viScanf reads from (the session's receive buffer), viSetBuf.
#include "visa_server.h"

#include "call_log.h"
#include "message_reader.h"
#include "session_io.h"

#include <algorithm>
#include <span>

ViStatus VisaServer::sendWriteBuffer(InstrumentSession& session, const SessionSettings& settings,
                                     std::size_t length, bool endOfMessage, std::string& sent)
{
    std::string& held = session.writeBuffer;
    length = std::min(length, held.size());
    deviceDropsOutput(session);
    const InstrumentConnection::WriteCount outcome =
        session.connection->writeCounted(std::string_view(held).substr(0, length),
                                         endOfMessage && settings.sendEnd, settings.timeout);
    sent.assign(held, 0, std::min(outcome.count, length));
    // What failed to go is not kept: the next message must not start with a broken one.
    held.erase(0, viFailed(outcome.status) ? held.size() : length);
    return outcome.status;
}

ViStatus VisaServer::bufWrite(ViSession session, ViConstBuf buffer, ViUInt32 count, ViPUInt32 taken)
{
    CallLogLine line(m_logVariable, operationName(Operation::BufWrite));
    line.number("vi", session);
    Target target = unlockedSession(session, Operation::BufWrite);
    if (target.status == VI_SUCCESS && buffer == nullptr && count > 0) {
        target.status = VI_ERROR_INV_PARAMETER;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(buffer), buffer ? count : 0);
    std::size_t accepted = 0;
    std::string sent;
    if (target.status == VI_SUCCESS) {
        const IoTurn turn(*target.session);
        target.status = turn.status();
        std::string& held = target.session->writeBuffer;
        const SessionSettings& settings = target.settings;
        if (target.status == VI_SUCCESS) {
            const std::size_t before = held.size();
            held.append(bytes);
            accepted = bytes.size();
            // Flushed on every access, the message ends as viWrite's would. Flushed when full,
            // whole buffers go out as part of a message, and at least one byte stays behind,
            // so that END goes with the last byte at the flush or viPrintf that ends it.
            const std::size_t chunk = std::max<std::size_t>(settings.writeBufferSize, 1);
            const std::size_t length =
                settings.writeFlushOnAccess ? held.size() : (held.size() - 1) / chunk * chunk;
            if (length > 0) {
                target.status = turn.outcome(sendWriteBuffer(*target.session, settings, length,
                                                             settings.writeFlushOnAccess, sent));
                if (viFailed(target.status)) {
                    accepted = std::min(bytes.size(), sent.size() - std::min(sent.size(), before));
                }
            }
        }
    }
    if (taken != nullptr && !target.injected.stopsCall()) {
        *taken = static_cast<ViUInt32>(accepted);
    }
    target.status = target.injected.after(target.status);
    line.hex("data", bytes.substr(0, accepted))
        .number("count", accepted)
        .hex("sent", sent)
        .write(target.status);
    return target.status;
}

ViStatus VisaServer::bufRead(ViSession session, ViPBuf buffer, ViUInt32 count, ViPUInt32 got)
{
    // Always through the buffer, where viScanf finds what this leaves.
    return readCall(session, buffer, count, got, Operation::BufRead, readMessageInto);
}

ViStatus VisaServer::setBuf(ViSession session, ViUInt16 mask, ViUInt32 size)
{
    CallLogLine line(m_logVariable, operationName(Operation::SetBuf));
    line.number("vi", session).number("mask", mask).number("size", size);
    constexpr ViUInt16 kFormatted = VI_READ_BUF | VI_WRITE_BUF;
    constexpr ViUInt16 kLowLevel = VI_IO_IN_BUF | VI_IO_OUT_BUF;
    Held held(m_mutex);
    Target target = instrumentSession(held, session, Operation::SetBuf);
    if (target.status == VI_SUCCESS && lockedOut(*target.session)) {
        target.status = VI_ERROR_RSRC_LOCKED;
    }
    if (target.status == VI_SUCCESS && (mask == 0 || (mask & ~(kFormatted | kLowLevel)) != 0)) {
        target.status = VI_ERROR_INV_MASK;
    }
    if (target.status == VI_SUCCESS) {
        SessionSettings& settings = target.session->settings;
        if ((mask & VI_READ_BUF) != 0) {
            settings.readBufferSize = size;
        }
        if ((mask & VI_WRITE_BUF) != 0) {
            settings.writeBufferSize = size;
        }
        // The bus's own buffers are the transport's and the device's, not the session's.
        if ((mask & kLowLevel) != 0) {
            target.status = VI_WARN_NSUP_BUF;
        }
    }
    held.unlock();
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}
