// Moving bytes on a serial line by one call's deadline, each wait cut by the session's close
// or viTerminate: reads that end at END, the count or the deadline; writes; draining the
// output; a timed break.
#pragma once

#include "call_cut.h"
#include "deadline.h"
#include "end_modes.h"
#include "serial_port.h"
#include "transport.h"

#include <span>
#include <string_view>

namespace asrl {

struct ReadRules {
    InputEnd end;
    bool discardNull = false;
};

// Fills `into` from what the port kept, then the line. What came past the byte that ended the
// read is kept for the next. A hang-up (the adapter unplugged, the pty's other side closed) is
// VI_ERROR_CONN_LOST; the deadline VI_ERROR_TMO and the cut VI_ERROR_ABORT, with what came.
InstrumentConnection::ReadCount readFromLine(SerialPort& port, const ReadRules& rules,
                                             std::span<char> into,
                                             const descriptor_io::Deadline& deadline,
                                             const descriptor_io::CallCut& cut);

InstrumentConnection::WriteCount writeToLine(SerialPort& port, std::string_view bytes,
                                             const descriptor_io::Deadline& deadline,
                                             const descriptor_io::CallCut& cut);

// Until the driver has sent everything written (tcdrain, which has no time-out of its own, is
// not used): VI_ERROR_TMO at the deadline.
ViStatus drainOutput(int descriptor, std::uint32_t baud, const descriptor_io::Deadline& deadline,
                     const descriptor_io::CallCut& cut);

// Holds the line in break for `length`, then releases it whatever ends the wait.
ViStatus sendBreak(int descriptor, std::chrono::milliseconds length,
                   const descriptor_io::Deadline& deadline, const descriptor_io::CallCut& cut);

} // namespace asrl
