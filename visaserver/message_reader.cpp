#include "message_reader.h"

#include <algorithm>

InstrumentConnection::ReadResult readMessage(InstrumentSession& session,
                                             const SessionSettings& settings, std::size_t maxBytes)
{
    ReceiveBuffer& pending = session.pending;
    InstrumentConnection::ReadResult result;
    for (;;) {
        if (result.data.size() >= maxBytes) {
            pending.midMessage = true;
            result.status = VI_SUCCESS_MAX_CNT;
            return result;
        }
        if (pending.bytes.empty()) {
            InstrumentConnection::ReadResult delivered =
                session.connection->read(maxBytes - result.data.size(), settings.timeout);
            if (viFailed(delivered.status)) {
                result.status = delivered.status;
                return result;
            }
            pending.bytes = std::move(delivered.data);
            pending.endAfter = delivered.status == VI_SUCCESS;
        }
        std::size_t take = std::min(pending.bytes.size(), maxBytes - result.data.size());
        bool termChar = false;
        if (settings.termCharEnabled) {
            const std::size_t at = pending.bytes.find(settings.termChar);
            if (at < take) {
                take = at + 1;
                termChar = true;
            }
        }
        result.data.append(pending.bytes, 0, take);
        pending.bytes.erase(0, take);
        if (pending.bytes.empty() && pending.endAfter) {
            pending.endAfter = false;
            // With END suppressed only the count or the termination character ends a read.
            if (!settings.suppressEnd) {
                pending.midMessage = false;
                result.status = VI_SUCCESS;
                return result;
            }
        }
        if (termChar) {
            pending.midMessage = true;
            result.status = VI_SUCCESS_TERM_CHAR;
            return result;
        }
    }
}

bool readsStraightThrough(const InstrumentSession& session, const SessionSettings& settings)
{
    return session.pending.bytes.empty() && !settings.termCharEnabled && !settings.suppressEnd;
}

ViStatus discardRestOfMessage(InstrumentSession& session, std::chrono::milliseconds timeout)
{
    ReceiveBuffer& pending = session.pending;
    const bool endBuffered = pending.endAfter;
    pending.bytes.clear();
    pending.endAfter = false;
    if (!pending.midMessage || endBuffered) {
        pending.midMessage = false;
        return VI_SUCCESS;
    }
    constexpr std::size_t kChunk = 4096;
    for (;;) {
        const InstrumentConnection::ReadResult delivered =
            session.connection->read(kChunk, timeout);
        if (delivered.status != VI_SUCCESS_MAX_CNT) {
            pending.midMessage = false;
            return viFailed(delivered.status) ? delivered.status : VI_SUCCESS;
        }
    }
}
