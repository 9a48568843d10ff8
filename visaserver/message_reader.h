// One read of a session, raw (viRead) or formatted (viVScanf): what the bus delivers goes
// through the session's receive buffer, so both kinds of read see the same bytes in order, and
// a read that stops early (at its count or the termination character) leaves the rest there.
#pragma once

#include "handle_table.h"
#include "transport.h"

#include <cstddef>

// Up to maxBytes: VI_SUCCESS when the END indicator came with the last byte,
// VI_SUCCESS_TERM_CHAR when the termination character ended it first, VI_SUCCESS_MAX_CNT at
// the count. A failed read returns the bytes taken before the failure with the error.
// The caller holds the resource's I/O turn; settings are the session's as the call began.
InstrumentConnection::ReadResult readMessage(InstrumentSession& session,
                                             const SessionSettings& settings, std::size_t maxBytes);

// Whether a raw read can go from the transport straight to the caller: nothing is buffered, no
// termination character is looked for and END ends a read. The caller holds the I/O turn.
bool readsStraightThrough(const InstrumentSession& session, const SessionSettings& settings);

// Throws away what is buffered and, when the last read stopped inside a message, reads on to
// its END (VI_READ_BUF).
ViStatus discardRestOfMessage(InstrumentSession& session, std::chrono::milliseconds timeout);
