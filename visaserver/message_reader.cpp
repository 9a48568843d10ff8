#include "message_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// A read ahead asks for what the device, at the pace it kept in the last one, sends within
// this share of the time-out: a slow device is asked for no more than it can send well within
// it, and the rest of the time-out is left for a pause in its answer.
constexpr int kTimeoutShares = 4;

// Once another session's write or clear has made the device drop its output, what this session
// read ahead of it goes too, and no message is under way any more.
void forgetDropped(InstrumentSession& session)
{
    ReceiveBuffer& pending = session.pending;
    if (pending.epoch != session.resource->outputDropped) {
        pending.reset();
        pending.epoch = session.resource->outputDropped;
    }
}

// How far a read in the middle of an answer may ask ahead: only of a device that drops what is
// left unread, since the core then drops it at the same moments.
std::size_t readAheadLimit(const InstrumentSession& session)
{
    return session.description.capabilities.dropsUnreadAnswer ? session.connection->readAhead() : 0;
}

// How much to ask for at the device's pace so far, for a read of `wanted` bytes.
std::size_t aheadAtPace(double pace, std::size_t wanted, std::size_t limit,
                        std::chrono::milliseconds timeout)
{
    if (pace <= 0) {
        return wanted; // not timed yet: the read's own count, timed
    }
    if (timeout >= kWaitForever) {
        return limit;
    }
    const double share = std::chrono::duration<double>(timeout).count() / kTimeoutShares;
    const double bytes = pace * share;
    return bytes >= static_cast<double>(limit) ? limit
                                               : std::max(wanted, static_cast<std::size_t>(bytes));
}

// Refills the empty buffer: with up to `wanted` bytes, or, in the middle of a message on a
// transport that reads ahead, with as much as the device's pace allows.
ViStatus fill(InstrumentSession& session, const SessionSettings& settings, std::size_t wanted,
              std::size_t limit)
{
    ReceiveBuffer& pending = session.pending;
    InstrumentConnection& connection = *session.connection;
    if (limit <= wanted) {
        InstrumentConnection::ReadResult delivered = connection.read(wanted, settings.timeout);
        // What came before a failure is the caller's, as on the straight road.
        pending.assign(std::move(delivered.data));
        if (viFailed(delivered.status)) {
            return delivered.status;
        }
        pending.endAfter = delivered.status == VI_SUCCESS;
        return VI_SUCCESS;
    }
    const std::size_t ask = aheadAtPace(pending.pace, wanted, limit, settings.timeout);
    const Clock::time_point started = Clock::now();
    const InstrumentConnection::ReadCount delivered =
        connection.readInto(pending.room(ask), settings.timeout);
    if (viFailed(delivered.status)) {
        pending.pace = 0;
        return delivered.status;
    }
    const double seconds =
        std::max(std::chrono::duration<double>(Clock::now() - started).count(), 1e-6);
    pending.filled(delivered.count);
    pending.endAfter = delivered.status == VI_SUCCESS;
    pending.readAhead = true;
    pending.pace = static_cast<double>(delivered.count) / seconds;
    return VI_SUCCESS;
}

struct IntoString {
    std::string& text;
    std::size_t size() const { return text.size(); }
    void append(const char* bytes, std::size_t count) { text.append(bytes, count); }
    void adopt(std::string bytes)
    {
        if (text.empty()) {
            text = std::move(bytes);
        } else {
            text += bytes;
        }
    }
};

struct IntoSpan {
    std::span<char> memory;
    std::size_t filled = 0;
    std::size_t size() const { return filled; }
    void append(const char* bytes, std::size_t count)
    {
        std::memcpy(memory.data() + filled, bytes, count);
        filled += count;
    }
    void adopt(const std::string& bytes) { append(bytes.data(), bytes.size()); }
};

template <class Out>
ViStatus readThrough(InstrumentSession& session, const SessionSettings& settings,
                     std::size_t maxBytes, Out& out)
{
    forgetDropped(session);
    ReceiveBuffer& pending = session.pending;
    for (;;) {
        if (out.size() >= maxBytes) {
            pending.midMessage = true;
            return VI_SUCCESS_MAX_CNT;
        }
        if (pending.empty()) {
            const std::size_t wanted = maxBytes - out.size();
            const bool inMessage = pending.midMessage || out.size() > 0;
            const std::size_t limit = inMessage ? readAheadLimit(session) : 0;
            if (limit <= wanted && !settings.termCharEnabled) {
                // Nothing to read ahead and nothing to look for: the bytes go to the caller
                // as they come.
                InstrumentConnection::ReadResult delivered =
                    session.connection->read(wanted, settings.timeout);
                out.adopt(std::move(delivered.data));
                if (viFailed(delivered.status)) {
                    return delivered.status;
                }
                if (delivered.status == VI_SUCCESS) {
                    pending.pace = 0;
                    if (!settings.suppressEnd) {
                        pending.midMessage = false;
                        return VI_SUCCESS;
                    }
                }
                continue;
            }
            const ViStatus status = fill(session, settings, wanted, limit);
            if (viFailed(status)) {
                const std::string_view came = pending.bytes();
                const std::size_t take = std::min(came.size(), maxBytes - out.size());
                out.append(came.data(), take);
                pending.drop(take);
                return status;
            }
        }
        const std::string_view bytes = pending.bytes();
        std::size_t take = std::min(bytes.size(), maxBytes - out.size());
        bool termChar = false;
        if (settings.termCharEnabled) {
            const std::size_t at = bytes.find(settings.termChar);
            if (at < take) {
                take = at + 1;
                termChar = true;
            }
        }
        out.append(bytes.data(), take);
        pending.drop(take);
        if (pending.empty() && pending.endAfter) {
            pending.endAfter = false;
            pending.pace = 0; // the next answer's pace is measured afresh
            // With END suppressed only the count or the termination character ends a read.
            if (!settings.suppressEnd) {
                pending.midMessage = false;
                return VI_SUCCESS;
            }
        }
        if (termChar) {
            pending.midMessage = true;
            return VI_SUCCESS_TERM_CHAR;
        }
    }
}

} // namespace

InstrumentConnection::ReadResult readMessage(InstrumentSession& session,
                                             const SessionSettings& settings, std::size_t maxBytes)
{
    InstrumentConnection::ReadResult result;
    IntoString out{result.data};
    result.status = readThrough(session, settings, maxBytes, out);
    return result;
}

InstrumentConnection::ReadCount
readMessageInto(InstrumentSession& session, const SessionSettings& settings, std::span<char> into)
{
    IntoSpan out{into};
    const ViStatus status = readThrough(session, settings, into.size(), out);
    return {status, out.filled};
}

bool readsStraightThrough(InstrumentSession& session, const SessionSettings& settings,
                          std::size_t count)
{
    forgetDropped(session);
    const ReceiveBuffer& pending = session.pending;
    if (!pending.empty() || settings.termCharEnabled || settings.suppressEnd) {
        return false;
    }
    return !pending.midMessage || readAheadLimit(session) <= count;
}

void deviceDropsOutput(InstrumentSession& session)
{
    if (session.description.capabilities.dropsUnreadAnswer) {
        ++session.resource->outputDropped;
    }
}

ViStatus discardRestOfMessage(InstrumentSession& session, std::chrono::milliseconds timeout)
{
    forgetDropped(session);
    ReceiveBuffer& pending = session.pending;
    const bool endBuffered = pending.endAfter;
    pending.clear();
    pending.pace = 0;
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

void discardReadBuffer(InstrumentSession& session)
{
    if (!session.pending.readAhead) {
        session.pending.clear();
    }
}
