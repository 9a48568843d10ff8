/*
 * Routes each VISA attribute to where its value lives. Framing and flow, the break and the
 * transmit hold belong to the SerialPort, which sessions share; modem lines and the input count
 * are asked of the tty at each read; END modes, termination and protocol sit in m_ends, this
 * session's own, guarded by m_mutex. read gives the current value in the attribute's VISA type,
 * and set checks the range before it narrows a value, then hands it to the port or stores it. A
 * refused value changes nothing in m_ends.
 */
#include "serial_line.h"

#include <optional>

#include <sys/ioctl.h>

namespace asrl {

namespace {

bool isBoolean(ViAttrState value)
{
    return value == VI_TRUE || value == VI_FALSE;
}

// The attribute's value as the signed 16-bit number it is (VI_STATE_*, the wire mode, the break
// length), however wide the caller passed it.
ViInt16 signed16(ViAttrState value)
{
    // Keeps the low 16 bits alone, so 0x10001 would read as 1; callers pair it with fitsSigned16
    // to refuse such values.
    return static_cast<ViInt16>(static_cast<std::uint16_t>(value));
}

// Takes both ways a caller may pass a 16-bit number: its plain bits, so 0xFFFF stands for -1, or
// -1 sign-extended to 64 bits, which is negative once cast. 0x10001 is neither and fails.
bool fitsSigned16(ViAttrState value)
{
    const auto number = static_cast<std::int64_t>(value);
    return value <= 0xFFFFu || (number < 0 && number >= -32768);
}

// A line state a program may set: asserted (true), unasserted (false), or none of the two.
std::optional<bool> assertedState(ViAttrState value)
{
    const ViInt16 state = signed16(value);
    // VI_STATE_UNKNOWN is a state to be read, not one to set, so it comes out as none too.
    if (!fitsSigned16(value) || (state != VI_STATE_ASSERTED && state != VI_STATE_UNASSERTED)) {
        return std::nullopt;
    }
    return state == VI_STATE_ASSERTED;
}

// The modem lines' attributes and their bits in TIOCMGET's word.
struct ModemLineAttribute {
    ViAttr attribute;
    int bit;
};
// Only read looks here; set names the two lines it can drive, DTR and RTS, itself.
constexpr ModemLineAttribute kModemLines[] = {
    {VI_ATTR_ASRL_CTS_STATE, TIOCM_CTS}, {VI_ATTR_ASRL_DCD_STATE, TIOCM_CAR},
    {VI_ATTR_ASRL_DSR_STATE, TIOCM_DSR}, {VI_ATTR_ASRL_RI_STATE, TIOCM_RNG},
    {VI_ATTR_ASRL_DTR_STATE, TIOCM_DTR}, {VI_ATTR_ASRL_RTS_STATE, TIOCM_RTS},
};

// The attribute's modem line bit, or 0 for an attribute that is no modem line.
int modemLineBit(ViAttr attribute)
{
    for (const ModemLineAttribute& line : kModemLines) {
        if (line.attribute == attribute) {
            return line.bit;
        }
    }
    return 0;
}

} // namespace

SerialLine::SerialLine(std::shared_ptr<SerialPort> port, std::uint16_t board, std::string node)
    : m_port(std::move(port)), m_board(board), m_node(std::move(node))
{
}

// Gives a copy made under the lock, so a caller works through a whole read or write with one
// consistent set and holds no lock meanwhile.
SessionEnds SerialLine::ends() const
{
    const std::scoped_lock lock(m_mutex);
    return m_ends;
}

// Changes both under one lock, so ends() never pairs a new character with the old switch.
void SerialLine::setTermination(char termChar, bool enabled)
{
    const std::scoped_lock lock(m_mutex);
    m_ends.termChar = termChar;
    m_ends.termCharEnabled = enabled;
}

// Must list the same attributes as read answers, the modem lines of kModemLines included: one
// added to read alone would be reported as absent.
bool SerialLine::has(ViAttr attribute)
{
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_INTF_INST_NAME:
    case VI_ATTR_IO_PROT:
    case VI_ATTR_ASRL_BAUD:
    case VI_ATTR_ASRL_DATA_BITS:
    case VI_ATTR_ASRL_PARITY:
    case VI_ATTR_ASRL_STOP_BITS:
    case VI_ATTR_ASRL_FLOW_CNTRL:
    case VI_ATTR_ASRL_XON_CHAR:
    case VI_ATTR_ASRL_XOFF_CHAR:
    case VI_ATTR_ASRL_AVAIL_NUM:
    case VI_ATTR_ASRL_CTS_STATE:
    case VI_ATTR_ASRL_DCD_STATE:
    case VI_ATTR_ASRL_DSR_STATE:
    case VI_ATTR_ASRL_RI_STATE:
    case VI_ATTR_ASRL_DTR_STATE:
    case VI_ATTR_ASRL_RTS_STATE:
    case VI_ATTR_ASRL_END_IN:
    case VI_ATTR_ASRL_END_OUT:
    case VI_ATTR_ASRL_DISCARD_NULL:
    case VI_ATTR_ASRL_REPLACE_CHAR:
    case VI_ATTR_ASRL_ALLOW_TRANSMIT:
    case VI_ATTR_ASRL_BREAK_STATE:
    case VI_ATTR_ASRL_BREAK_LEN:
    case VI_ATTR_ASRL_WIRE_MODE:
        return true;
    default:
        return false;
    }
}

ViInt16 SerialLine::modemLine(int line) const
{
    int lines = 0;
    if (m_port->pseudoTerminal() || ::ioctl(m_port->descriptor(), TIOCMGET, &lines) != 0) {
        return VI_STATE_UNKNOWN;
    }
    return (lines & line) != 0 ? VI_STATE_ASSERTED : VI_STATE_UNASSERTED;
}

std::uint32_t SerialLine::available() const
{
    int waiting = 0;
    if (::ioctl(m_port->descriptor(), FIONREAD, &waiting) != 0 || waiting < 0) {
        waiting = 0;
    }
    // Bytes read but kept count as waiting too: 10 in the kernel and 3 kept give 13. The two are
    // asked one after the other, so the sum is a snapshot.
    return static_cast<std::uint32_t>(static_cast<std::size_t>(waiting) + m_port->keptCount());
}

AttributeRead SerialLine::read(ViAttr attribute, void* value) const
{
    if (const int bit = modemLineBit(attribute); bit != 0) {
        return putAttribute<ViInt16>(value, modemLine(bit));
    }
    const LineSettings line = m_port->settings();
    const SessionEnds ends = this->ends();
    // The pointer tells no size, so the type named in each case has to be the one the caller's
    // variable has by VISA's rules.
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
        return putAttributeString(value, "INSTR");
    case VI_ATTR_INTF_TYPE:
        return putAttribute<ViUInt16>(value, VI_INTF_ASRL);
    case VI_ATTR_INTF_NUM:
        return putAttribute<ViUInt16>(value, m_board);
    case VI_ATTR_INTF_INST_NAME:
        return putAttributeString(value, m_node);
    case VI_ATTR_IO_PROT:
        return putAttribute<ViUInt16>(value, ends.protocol);
    case VI_ATTR_ASRL_BAUD:
        return putAttribute<ViUInt32>(value, line.baud);
    case VI_ATTR_ASRL_DATA_BITS:
        return putAttribute<ViUInt16>(value, line.dataBits);
    case VI_ATTR_ASRL_PARITY:
        return putAttribute<ViUInt16>(value, line.parity);
    case VI_ATTR_ASRL_STOP_BITS:
        return putAttribute<ViUInt16>(value, line.stopBits);
    case VI_ATTR_ASRL_FLOW_CNTRL:
        return putAttribute<ViUInt16>(value, line.flow);
    case VI_ATTR_ASRL_XON_CHAR:
        return putAttribute<ViUInt8>(value, line.xonChar);
    case VI_ATTR_ASRL_XOFF_CHAR:
        return putAttribute<ViUInt8>(value, line.xoffChar);
    case VI_ATTR_ASRL_AVAIL_NUM:
        return putAttribute<ViUInt32>(value, available());
    case VI_ATTR_ASRL_END_IN:
        return putAttribute<ViUInt16>(value, ends.endIn);
    case VI_ATTR_ASRL_END_OUT:
        return putAttribute<ViUInt16>(value, ends.endOut);
    case VI_ATTR_ASRL_DISCARD_NULL:
        return putAttribute<ViBoolean>(value, ends.discardNull ? VI_TRUE : VI_FALSE);
    case VI_ATTR_ASRL_REPLACE_CHAR:
        // The one value set accepts, so nothing needs storing; the wire mode below is fixed the
        // same way.
        return putAttribute<ViUInt8>(value, 0);
    case VI_ATTR_ASRL_ALLOW_TRANSMIT:
        return putAttribute<ViBoolean>(value, m_port->transmitAllowed() ? VI_TRUE : VI_FALSE);
    case VI_ATTR_ASRL_BREAK_STATE:
        return putAttribute<ViInt16>(value, m_port->breakAsserted() ? VI_STATE_ASSERTED
                                                                    : VI_STATE_UNASSERTED);
    case VI_ATTR_ASRL_BREAK_LEN:
        return putAttribute<ViInt16>(value, ends.breakLengthMs);
    case VI_ATTR_ASRL_WIRE_MODE:
        return putAttribute<ViInt16>(value, VI_ASRL_WIRE_232_DTE);
    default:
        return {VI_ERROR_NSUP_ATTR, {}};
    }
}

// Alters one field of a copy and offers the whole, so the port judges the combination: with 2 stop
// bits set, a change to 5 data bits is refused until the stop bits are changed. Copy and change
// lock the port separately, and keeping another session's change from between them rests on the
// server's lock.
ViStatus SerialLine::changeLine(ViAttr attribute, ViAttrState value)
{
    LineSettings wanted = m_port->settings();
    switch (attribute) {
    case VI_ATTR_ASRL_BAUD:
        // Checked before the cast, which would turn 0x100002580 into a valid 9600.
        if (value > 0xFFFFFFFFu) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        wanted.baud = static_cast<std::uint32_t>(value);
        break;
    case VI_ATTR_ASRL_DATA_BITS:
    case VI_ATTR_ASRL_PARITY:
    case VI_ATTR_ASRL_STOP_BITS:
    case VI_ATTR_ASRL_FLOW_CNTRL: {
        if (value > 0xFFFFu) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        const auto number = static_cast<std::uint16_t>(value);
        // Flow is what remains, since the case labels let only these four attributes in.
        std::uint16_t& field = attribute == VI_ATTR_ASRL_DATA_BITS   ? wanted.dataBits
                               : attribute == VI_ATTR_ASRL_PARITY    ? wanted.parity
                               : attribute == VI_ATTR_ASRL_STOP_BITS ? wanted.stopBits
                                                                     : wanted.flow;
        field = number;
        break;
    }
    case VI_ATTR_ASRL_XON_CHAR:
    case VI_ATTR_ASRL_XOFF_CHAR:
        if (value > 0xFFu) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        (attribute == VI_ATTR_ASRL_XON_CHAR ? wanted.xonChar : wanted.xoffChar) =
            static_cast<std::uint8_t>(value);
        break;
    default:
        return VI_ERROR_NSUP_ATTR;
    }
    return m_port->change(wanted);
}

ViStatus SerialLine::setModemLine(int line, ViAttrState value)
{
    const std::optional<bool> asserted = assertedState(value);
    if (!asserted) {
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    if (m_port->pseudoTerminal()) {
        return VI_ERROR_NSUP_ATTR_STATE; // a pty has no modem lines to drive
    }
    if (line == TIOCM_RTS && (m_port->settings().flow & VI_ASRL_FLOW_RTS_CTS) != 0) {
        return VI_ERROR_NSUP_ATTR_STATE; // the driver drives RTS for the flow control
    }
    const int bits = line;
    // TIOCMBIS and TIOCMBIC raise or lower the named line alone, so the other one keeps its state.
    const unsigned long request = *asserted ? TIOCMBIS : TIOCMBIC;
    return ::ioctl(m_port->descriptor(), request, &bits) == 0 ? VI_SUCCESS
                                                              : VI_ERROR_NSUP_ATTR_STATE;
}

// Works in two steps: the first switch deals with what the port or the tty holds, with fixed
// values and with read-only ones, and returns; what falls through is the session's own and is
// handled under the lock.
ViStatus SerialLine::set(ViAttr attribute, ViAttrState value)
{
    switch (attribute) {
    case VI_ATTR_ASRL_BAUD:
    case VI_ATTR_ASRL_DATA_BITS:
    case VI_ATTR_ASRL_PARITY:
    case VI_ATTR_ASRL_STOP_BITS:
    case VI_ATTR_ASRL_FLOW_CNTRL:
    case VI_ATTR_ASRL_XON_CHAR:
    case VI_ATTR_ASRL_XOFF_CHAR:
        return changeLine(attribute, value);
    case VI_ATTR_ASRL_DTR_STATE:
        return setModemLine(TIOCM_DTR, value);
    case VI_ATTR_ASRL_RTS_STATE:
        return setModemLine(TIOCM_RTS, value);
    case VI_ATTR_ASRL_ALLOW_TRANSMIT:
        if (!isBoolean(value)) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        return m_port->allowTransmit(value == VI_TRUE);
    case VI_ATTR_ASRL_BREAK_STATE: {
        const std::optional<bool> asserted = assertedState(value);
        return asserted ? m_port->setBreak(*asserted) : VI_ERROR_NSUP_ATTR_STATE;
    }
    case VI_ATTR_ASRL_WIRE_MODE:
        // A tty is an RS-232 DTE as far as Linux tells; RS-485 modes are the driver's own.
        return fitsSigned16(value) && signed16(value) == VI_ASRL_WIRE_232_DTE
                   ? VI_SUCCESS
                   : VI_ERROR_NSUP_ATTR_STATE;
    case VI_ATTR_ASRL_REPLACE_CHAR:
        // The kernel reads a byte with a parity or framing error as NUL, and no other.
        return value == 0 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_INTF_INST_NAME:
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_ASRL_AVAIL_NUM:
    case VI_ATTR_ASRL_CTS_STATE:
    case VI_ATTR_ASRL_DCD_STATE:
    case VI_ATTR_ASRL_DSR_STATE:
    case VI_ATTR_ASRL_RI_STATE:
        return VI_ERROR_ATTR_READONLY;
    default:
        break;
    }
    // From here m_mutex is held, and it is not recursive: a call to ends() or setTermination would
    // lock it twice.
    const std::scoped_lock lock(m_mutex);
    switch (attribute) {
    case VI_ATTR_IO_PROT:
        if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        m_ends.protocol = static_cast<std::uint16_t>(value);
        return VI_SUCCESS;
    case VI_ATTR_ASRL_END_IN:
        // VISA numbers the modes none, last bit, termination character, break from 0 to 3, so this
        // refuses the break and whatever lies above.
        if (value > VI_ASRL_END_TERMCHAR) {
            return VI_ERROR_NSUP_ATTR_STATE; // a received break ends no read
        }
        m_ends.endIn = static_cast<std::uint16_t>(value);
        return VI_SUCCESS;
    case VI_ATTR_ASRL_END_OUT:
        // A pty sends no break, so the mode is refused here instead of at the first write.
        if (value > VI_ASRL_END_BREAK || (value == VI_ASRL_END_BREAK && m_port->pseudoTerminal())) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        m_ends.endOut = static_cast<std::uint16_t>(value);
        return VI_SUCCESS;
    case VI_ATTR_ASRL_DISCARD_NULL:
        if (!isBoolean(value)) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        m_ends.discardNull = value == VI_TRUE;
        return VI_SUCCESS;
    case VI_ATTR_ASRL_BREAK_LEN: {
        const ViInt16 length = signed16(value);
        // 1 to 500 ms pass. 0x100FA would narrow to 250, so the width is checked as well; -1 fits
        // and fails as below 1.
        if (!fitsSigned16(value) || length < 1 || length > 500) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        m_ends.breakLengthMs = length;
        return VI_SUCCESS;
    }
    default:
        return VI_ERROR_NSUP_ATTR;
    }
}

} // namespace asrl
