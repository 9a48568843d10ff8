/*
 * Runs one session's calls on a tty that other sessions may share. A call that moves or discards
 * bytes fixes a deadline, takes the port's turn by it and gives VI_ERROR_TMO if the turn does not
 * come; the waits that follow use that same deadline and m_cut. Framing comes from the shared
 * port, END modes and termination from the session's SerialLine. The attribute setters and the
 * cuts take no turn, so they work while another call waits.
 */
#include "serial_connection.h"

#include "line_io.h"

#include <charconv>
#include <optional>

#include <termios.h>

namespace asrl {

namespace {

using descriptor_io::Deadline;

// Takes the port's turn by the call's deadline (sessions that reach one line by two names).
class PortTurn {
  public:
    // Blocks until the turn is free or the deadline ends. The caller must check taken() before it
    // touches the port.
    PortTurn(SerialPort& port, const Deadline& deadline)
        : m_port(port), m_taken(port.takeTurn(deadline.end()))
    {
    }
    ~PortTurn()
    {
        // A turn that did not come still belongs to another session, and giving it back here would
        // let two of them on the line.
        if (m_taken) {
            m_port.giveTurn();
        }
    }
    // A copy would give the same turn back twice.
    PortTurn(const PortTurn&) = delete;
    PortTurn& operator=(const PortTurn&) = delete;
    bool taken() const { return m_taken; }

  private:
    SerialPort& m_port;
    const bool m_taken;
};

// The status byte in an answer to *STB?: a decimal number, blanks before it and a line end after.
std::optional<std::uint8_t> statusByteIn(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number up to 255: " 80\r\n" gives 80, while "80 V" stops short of
    // the end, "-1" is no unsigned number and "256" is out of range.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > 0xFF) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

ReadRules readRules(const SessionEnds& ends, const LineSettings& line)
{
    return {{ends.endIn, ends.termChar, ends.termCharEnabled, lastBitMask(line.dataBits)},
            ends.discardNull};
}

} // namespace

SerialConnection::SerialConnection(std::shared_ptr<SerialLine> line, std::string resourceName)
    : m_line(std::move(line)), m_resourceName(std::move(resourceName))
{
}

InstrumentDescription SerialConnection::describe() const
{
    InstrumentDescription description;
    description.resourceName = m_resourceName;
    // Asked as IEEE 488.2 strings once VI_ATTR_IO_PROT says so; refused until then.
    description.capabilities.statusByte = true;
    description.capabilities.trigger = true;
    // Shares the line rather than copying its values, so a description kept for long still reads
    // the current state.
    description.attributes = std::make_shared<SerialAttributes>(m_line);
    return description;
}

ViStatus SerialConnection::clear(std::chrono::milliseconds timeout)
{
    SerialPort& port = m_line->port();
    const PortTurn turn(port, Deadline(timeout));
    if (!turn.taken()) {
        return VI_ERROR_TMO;
    }
    // Bytes read earlier and kept in the port are out of the kernel's reach, so tcflush alone
    // would leave them for the next read.
    port.dropKept();
    return ::tcflush(port.descriptor(), TCIOFLUSH) == 0 ? VI_SUCCESS : VI_ERROR_IO;
}

// Sends the query and reads its answer under one turn, so no other session's read can take the
// answer, and under one deadline for both. statusByte is written on success only.
ViStatus SerialConnection::readStatusByte(std::uint8_t& statusByte,
                                          std::chrono::milliseconds timeout)
{
    if (m_line->ends().protocol != VI_PROT_4882_STRS) {
        return VI_ERROR_NSUP_OPER; // a serial line has no status byte of its own
    }
    SerialPort& port = m_line->port();
    const Deadline deadline(timeout);
    const PortTurn turn(port, deadline);
    if (!turn.taken()) {
        return VI_ERROR_TMO;
    }
    const auto sent = writeToLine(port, "*STB?\n", deadline, m_cut);
    if (viFailed(sent.status)) {
        return sent.status;
    }
    char answer[32];
    // The answer ends at a newline, whatever END mode and termination character the session has
    // set for its own reads.
    const ReadRules rules{{VI_ASRL_END_TERMCHAR, '\n', false, 0x80}, false};
    const auto got = readFromLine(port, rules, answer, deadline, m_cut);
    if (viFailed(got.status)) {
        return got.status;
    }
    const std::optional<std::uint8_t> parsed = statusByteIn({answer, got.count});
    if (!parsed) {
        return VI_ERROR_IO; // the device answered something else
    }
    statusByte = *parsed;
    return VI_SUCCESS;
}

ViStatus SerialConnection::assertTrigger(std::chrono::milliseconds timeout)
{
    if (m_line->ends().protocol != VI_PROT_4882_STRS) {
        return VI_ERROR_NSUP_OPER;
    }
    SerialPort& port = m_line->port();
    const Deadline deadline(timeout);
    const PortTurn turn(port, deadline);
    if (!turn.taken()) {
        return VI_ERROR_TMO;
    }
    return writeToLine(port, "*TRG\n", deadline, m_cut).status;
}

ViStatus SerialConnection::write(std::string_view bytes, bool endOfMessage,
                                 std::chrono::milliseconds timeout)
{
    return writeCounted(bytes, endOfMessage, timeout).status;
}

InstrumentConnection::WriteCount SerialConnection::writeCounted(std::string_view bytes,
                                                                bool endOfMessage,
                                                                std::chrono::milliseconds timeout)
{
    SerialPort& port = m_line->port();
    const SessionEnds ends = m_line->ends();
    const LineSettings line = port.settings();
    const Deadline deadline(timeout);
    const PortTurn turn(port, deadline);
    if (!turn.taken()) {
        return {VI_ERROR_TMO, 0};
    }
    const std::optional<std::string> shaped =
        shapeOutput(bytes, ends.endOut, endOfMessage, ends.termChar, lastBitMask(line.dataBits));
    // No shaped string means the caller's bytes go out as they are; otherwise the view points into
    // shaped, which must outlive the write.
    const std::string_view out = shaped ? std::string_view(*shaped) : bytes;
    // Five bytes with a termination character added make six on the line, and the count given back
    // is min(6, 5) = 5.
    WriteCount sent = writeToLine(port, out, deadline, m_cut);
    // What the caller gave, not the termination character added to it.
    sent.count = std::min(sent.count, bytes.size());
    if (viFailed(sent.status) || !endOfMessage || ends.endOut != VI_ASRL_END_BREAK) {
        return sent;
    }
    // The break follows the last byte on the wire, not in the driver's queue.
    ViStatus status = drainOutput(port.descriptor(), line.baud, deadline, m_cut);
    if (!viFailed(status)) {
        status = sendBreak(port.descriptor(), std::chrono::milliseconds(ends.breakLengthMs),
                           deadline, m_cut);
    }
    // When the drain or the break fails, the count still tells how much was written before it.
    return {status, viFailed(status) ? sent.count : bytes.size()};
}

InstrumentConnection::ReadResult SerialConnection::read(std::size_t maxBytes,
                                                        std::chrono::milliseconds timeout)
{
    ReadResult result;
    // A small first piece, grown as the answer comes: a large count costs no memory until
    // its bytes arrive.
    constexpr std::size_t kFirstPiece = 4096;
    std::size_t size = std::min(maxBytes, kFirstPiece);
    result.data.resize(size);
    std::size_t filled = 0;
    const Deadline deadline(timeout);
    // One deadline spans the passes, and the span is made anew in each because resize may move the
    // data.
    for (;;) {
        const ReadCount got =
            readInto(std::span<char>(result.data).subspan(filled, size - filled), deadline);
        filled += got.count;
        // A full piece ends the read only at maxBytes. For 10000 the size goes 4096, 8192, 10000;
        // a maxBytes of 0 makes one pass with an empty span.
        if (got.status != VI_SUCCESS_MAX_CNT || size == maxBytes) {
            result.status = got.status;
            break;
        }
        size = std::min(maxBytes, size * 2);
        result.data.resize(size);
    }
    // Cuts the unused room off, so a read that timed out still hands over what came.
    result.data.resize(filled);
    return result;
}

InstrumentConnection::ReadCount SerialConnection::readInto(std::span<char> buffer,
                                                           std::chrono::milliseconds timeout)
{
    return readInto(buffer, Deadline(timeout));
}

InstrumentConnection::ReadCount SerialConnection::readInto(std::span<char> buffer,
                                                           const Deadline& deadline)
{
    SerialPort& port = m_line->port();
    const PortTurn turn(port, deadline);
    if (!turn.taken()) {
        return {VI_ERROR_TMO, 0};
    }
    return readFromLine(port, readRules(m_line->ends(), port.settings()), buffer, deadline, m_cut);
}

void SerialConnection::setReadTermination(const ReadTermination& termination)
{
    m_line->setTermination(termination.termChar, termination.termCharEnabled);
}

ViStatus SerialConnection::setBusAttribute(ViAttr attribute, ViAttrState value)
{
    return m_line->set(attribute, value);
}

ViStatus SerialConnection::flushBusBuffers(ViUInt16 mask, std::chrono::milliseconds timeout)
{
    SerialPort& port = m_line->port();
    const Deadline deadline(timeout);
    const PortTurn turn(port, deadline);
    if (!turn.taken()) {
        return VI_ERROR_TMO;
    }
    // Either input bit discards, both the port's kept bytes and the kernel's queue.
    if ((mask & (VI_ASRL_IN_BUF | VI_ASRL_IN_BUF_DISCARD)) != 0) {
        port.dropKept();
        ::tcflush(port.descriptor(), TCIFLUSH);
    }
    // Discarding output wins when the mask asks for a drain as well.
    if ((mask & VI_ASRL_OUT_BUF_DISCARD) != 0) {
        ::tcflush(port.descriptor(), TCOFLUSH);
    } else if ((mask & VI_ASRL_OUT_BUF) != 0) {
        return drainOutput(port.descriptor(), port.settings().baud, deadline, m_cut);
    }
    return VI_SUCCESS;
}

// Raised for good, unlike cancelCall's cut, which lasts until resumeCalls. Neither takes the turn,
// since the call to be cut may be holding it.
void SerialConnection::interrupt()
{
    m_cut.raiseForGood();
}

bool SerialConnection::cancelCall()
{
    m_cut.raise();
    return true;
}

void SerialConnection::resumeCalls()
{
    m_cut.lower();
}

} // namespace asrl
