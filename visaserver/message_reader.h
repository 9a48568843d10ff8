// One read of a session, raw (viRead) or formatted (viVScanf): what the bus delivers goes
// through the session's receive buffer, so both kinds of read see the same bytes in order, and
// a read that stops early (at its count or the termination character) leaves the rest there.
// Where the transport reads ahead, a small read in the middle of an answer asks the bus for
// more than its count and leaves the rest in the buffer for the reads after it; the buffer then
// holds only what the device would still have, so it is dropped wherever the device drops it.
#pragma once

#include "handle_table.h"
#include "transport.h"

#include <cstddef>
#include <span>

// Up to maxBytes: VI_SUCCESS when the END indicator came with the last byte,
// VI_SUCCESS_TERM_CHAR when the termination character ended it first, VI_SUCCESS_MAX_CNT at
// the count. A failed read returns the bytes taken before the failure with the error.
// The caller holds the resource's I/O turn; settings are the session's as the call began.
InstrumentConnection::ReadResult readMessage(InstrumentSession& session,
                                             const SessionSettings& settings, std::size_t maxBytes);
// The same into the caller's memory; the count is what was put there, also on a failure.
InstrumentConnection::ReadCount
readMessageInto(InstrumentSession& session, const SessionSettings& settings, std::span<char> into);

// Whether a raw read can go from the transport straight to the caller: nothing is buffered, no
// termination character is looked for, END ends a read and the read is not one to read ahead
// for. The caller holds the I/O turn.
bool readsStraightThrough(InstrumentSession& session, const SessionSettings& settings,
                          std::size_t count);

// A new message is about to go to the device, or the device is being cleared: a device that
// drops the unread rest of its answer then has it dropped from every session's buffer too.
void deviceDropsOutput(InstrumentSession& session);

// Throws away what is buffered (VI_READ_BUF_DISCARD), unless it came by a read ahead: then it
// is, as far as any caller can tell, still the device's. The caller holds the I/O turn.
void discardReadBuffer(InstrumentSession& session);

// Throws away what is buffered and, when the last read stopped inside a message, reads on to
// its END (VI_READ_BUF).
ViStatus discardRestOfMessage(InstrumentSession& session, std::chrono::milliseconds timeout);
