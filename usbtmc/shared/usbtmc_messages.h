// USBTMC messages over either road's bus calls: DEV_DEP_MSG_OUT framing, answers requested and
// checked until END or the bound, TRIGGER, and the abort or clear that keeps a time-out or a
// refused answer from spoiling the next message. One framing, so that the libusb road and the
// kernel driver's node answer alike.
#pragma once

#include "btag_sequence.h"
#include "deadline.h"
#include "transport.h"
#include "usbtmc_control.h"
#include "usbtmc_interface.h"
#include "usbtmc_pipes.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace usbtmc {

class UsbtmcMessages {
  public:
    using ReadResult = InstrumentConnection::ReadResult;

    UsbtmcMessages(UsbtmcPipes& pipes, const UsbtmcInterface& interface);

    UsbtmcControl& control() { return m_control; }

    // What the core may ask for at once in the middle of an answer: one request of the largest
    // size a read asks for. A USBTMC device ends a transfer with its message (a short packet
    // after EOM), so a large request never waits for more than the answer holds.
    static constexpr std::size_t kReadAhead = 4 * 1024 * 1024;

    // Each call ends within its time-out, plus a small fixed bound for the abort that a
    // time-out needs.
    ViStatus write(std::string_view bytes, bool endOfMessage, std::chrono::milliseconds timeout)
    {
        return writeCounted(bytes, endOfMessage, timeout).status;
    }
    // The same, with the bytes the device took, also of a write that failed part-way.
    InstrumentConnection::WriteCount writeCounted(std::string_view bytes, bool endOfMessage,
                                                  std::chrono::milliseconds timeout);
    // Up to the END indicator, or maxBytes (VI_SUCCESS_MAX_CNT; the rest stays with the device
    // for the next read).
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout);
    // The same into the caller's buffer, each transfer's payload put there as it comes.
    InstrumentConnection::ReadCount readInto(std::span<char> buffer,
                                             std::chrono::milliseconds timeout);

    // The core refuses USB488 requests an instrument's description leaves out before they
    // reach these.
    ViStatus clear(std::chrono::milliseconds timeout);
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout);
    ViStatus assertTrigger(std::chrono::milliseconds timeout);
    ViStatus remote(RemoteRequest request, std::chrono::milliseconds timeout);

  private:
    // Makes room for `wanted` more bytes after the `filled` already there; where they go.
    using MakeSpace = char* (*)(void* target, std::size_t filled, std::size_t wanted);
    InstrumentConnection::ReadCount readAnswer(std::size_t maxBytes,
                                               std::chrono::milliseconds timeout,
                                               MakeSpace makeSpace, void* target);
    // Puts at most `wanted` bytes at `into`; `got` says how many.
    ViStatus requestAnswer(std::size_t wanted, char* into, std::size_t& got, bool& endOfMessage,
                           const Deadline& deadline);
    ViStatus sendTransfer(std::uint8_t tag, std::span<const std::uint8_t> transfer,
                          const Deadline& deadline);
    // What a failed bulk transfer leaves to do, and its status.
    ViStatus bulkFailed(const char* step, PipeResult result, bool bulkIn, std::uint8_t tag);
    void abortBulkIn(std::uint8_t tag);
    void abortBulkOut(std::uint8_t tag);
    void clearIfNeeded(const Deadline& deadline);
    // Whether a control sequence's status means the device left it unanswered.
    void noteControl(ViStatus status);

    UsbtmcPipes& m_pipes;
    UsbtmcInterface m_interface;
    UsbtmcControl m_control;
    // An abort that did not finish, or a halted endpoint, leaves the device's state unknown:
    // the next message starts with a clear, so that its answer is its own.
    bool m_needsClear = false;
    // The last abort or clear went unanswered: another would only wait as long again (on the
    // node, the driver's own 5 s), so the next message goes out without one; some devices
    // answer control requests again only after bulk traffic.
    bool m_controlSilent = false;
    BTagSequence m_tags;
    std::uint8_t m_statusTag = 1; // READ_STATUS_BYTE's own bTag, 2 to 127
};

} // namespace usbtmc
