#include "session_io.h"

#include "message_reader.h"

InstrumentConnection::WriteCount
writeOnTurn(InstrumentSession& session, const SessionSettings& settings, std::string_view bytes)
{
    deviceDropsOutput(session);
    return session.connection->writeCounted(bytes, settings.sendEnd, settings.timeout);
}

InstrumentConnection::ReadCount readOnTurn(InstrumentSession& session,
                                           const SessionSettings& settings, std::span<char> into)
{
    if (!readsStraightThrough(session, settings, into.size())) {
        return readMessageInto(session, settings, into);
    }
    // Nothing buffered and nothing to look for in the bytes: the transport fills the caller's
    // buffer itself, so a large block is never held twice.
    const InstrumentConnection::ReadCount answer =
        session.connection->readInto(into, settings.timeout);
    if (!viFailed(answer.status)) {
        session.pending.midMessage = answer.status == VI_SUCCESS_MAX_CNT;
    }
    if (!session.pending.midMessage) {
        session.pending.pace = 0; // the next answer's pace is measured afresh
    }
    return answer;
}
