// The types and values of the VISA operations the server libraries offer beyond the app's seven
// (what PyVISA and other clients call), declared from the standard's documented names and values.
#pragma once

#include "visa_types.h"

#include <cstdint>

using ViUInt8 = std::uint8_t;
using ViUInt16 = std::uint16_t;
using ViInt16 = std::int16_t;
using ViUInt64 = std::uint64_t;
using ViPUInt16 = ViUInt16*;
using ViPInt16 = ViInt16*;
using ViBoolean = ViUInt16;
using ViBuf = ViUInt8*;
using ViPBuf = ViUInt8*;
using ViConstBuf = const ViUInt8*;
using ViAttr = ViUInt32;
// As wide as a pointer: a 64-bit library takes 64-bit attribute values.
#if defined(_WIN64) || defined(__LP64__)
using ViAttrState = ViUInt64;
#else
using ViAttrState = ViUInt32;
#endif
using ViKeyId = ViString;
using ViConstKeyId = ViConstString;
using ViEventType = ViUInt32;
using ViPEventType = ViEventType*;
using ViEvent = ViObject;
using ViPEvent = ViEvent*;
using ViEventFilter = ViUInt32;
using ViAddr = void*;
using ViJobId = ViUInt32;
using ViPJobId = ViJobId*;
// What viInstallHandler installs: called with the session, the event's type and its context.
// Its calling convention is the standard's for handlers, whatever a build names for VI_CALL.
#if defined(_WIN32) && !defined(_WIN64)
#define BENCHTALK_VI_HANDLER_CALL __stdcall
#else
#define BENCHTALK_VI_HANDLER_CALL
#endif
using ViHndlr = ViStatus(BENCHTALK_VI_HANDLER_CALL*)(ViSession vi, ViEventType eventType,
                                                     ViEvent event, ViAddr userHandle);

// ViBoolean is a 16-bit integer, not a C++ bool, so a boolean attribute such as
// VI_ATTR_4882_COMPLIANT needs a two-byte variable.
inline constexpr ViBoolean VI_TRUE = 1;
inline constexpr ViBoolean VI_FALSE = 0;

// viOpen access modes and lock types.
inline constexpr ViAccessMode VI_EXCLUSIVE_LOCK = 1;
// The lock types are separate bits so that VisaServer::open can mask them out of the mode, but
// they exclude each other: 1 | 2 = 3 is refused with VI_ERROR_INV_ACC_MODE.
inline constexpr ViAccessMode VI_SHARED_LOCK = 2;
// Passes open()'s check of the mode but is no lock type: mode 6 (4 | 2) asks for a shared lock,
// and mode 8 is refused as an unknown bit.
inline constexpr ViAccessMode VI_LOAD_CONFIG = 4;

inline constexpr ViUInt32 VI_TMO_IMMEDIATE = 0;
// The largest ViUInt32, a marker and not a duration. It must be recognised before any arithmetic:
// adding 1 wraps to 0, which is VI_TMO_IMMEDIATE, the opposite meaning.
inline constexpr ViUInt32 VI_TMO_INFINITE = 0xFFFFFFFFu;

// Interface types (VI_ATTR_INTF_TYPE, viParseRsrc), each a Transport's.
inline constexpr ViUInt16 VI_INTF_GPIB = 1;
inline constexpr ViUInt16 VI_INTF_VXI = 2;
inline constexpr ViUInt16 VI_INTF_GPIB_VXI = 3;
inline constexpr ViUInt16 VI_INTF_ASRL = 4;
inline constexpr ViUInt16 VI_INTF_PXI = 5;
inline constexpr ViUInt16 VI_INTF_TCPIP = 6;
inline constexpr ViUInt16 VI_INTF_USB = 7;
inline constexpr ViUInt16 VI_PROT_NORMAL = 1;
// Both protocol values share the type ViInt16, so the conditional in UsbAttributes::read yields a
// ViInt16 as well, matching the attribute.
inline constexpr ViInt16 VI_USB_PROTOCOL_USBTMC = 0;
inline constexpr ViInt16 VI_USB_PROTOCOL_USB488 = 1;
inline constexpr ViUInt16 VI_TRIG_PROT_DEFAULT = 0;

// viFlush masks.
inline constexpr ViUInt16 VI_READ_BUF = 1;
// The flush masks are one bit each and can be combined. Each discard bit is its buffer's bit
// shifted left by two: 1 gives 4, 2 gives 8, 16 gives 64 and 32 gives 128.
inline constexpr ViUInt16 VI_WRITE_BUF = 2;
inline constexpr ViUInt16 VI_READ_BUF_DISCARD = 4;
inline constexpr ViUInt16 VI_WRITE_BUF_DISCARD = 8;
inline constexpr ViUInt16 VI_IO_IN_BUF = 16;
inline constexpr ViUInt16 VI_IO_OUT_BUF = 32;
inline constexpr ViUInt16 VI_IO_IN_BUF_DISCARD = 64;
inline constexpr ViUInt16 VI_IO_OUT_BUF_DISCARD = 128;

// When the formatted-I/O buffers are flushed (VI_ATTR_RD_BUF_OPER_MODE, VI_ATTR_WR_BUF_OPER_MODE).
inline constexpr ViUInt16 VI_FLUSH_ON_ACCESS = 1;
// Unlike the flush masks these are plain choices, to be compared for equality: 3 is
// VI_FLUSH_DISABLE, not the first two modes together.
inline constexpr ViUInt16 VI_FLUSH_WHEN_FULL = 2;
inline constexpr ViUInt16 VI_FLUSH_DISABLE = 3;
inline constexpr ViAttr VI_ATTR_RD_BUF_OPER_MODE = 0x3FFF002Au;
inline constexpr ViAttr VI_ATTR_RD_BUF_SIZE = 0x3FFF002Bu;
inline constexpr ViAttr VI_ATTR_WR_BUF_OPER_MODE = 0x3FFF002Du;
inline constexpr ViAttr VI_ATTR_WR_BUF_SIZE = 0x3FFF002Eu;

// viGpibControlREN modes.
inline constexpr ViUInt16 VI_GPIB_REN_DEASSERT = 0;
// The REN modes are consecutive numbers, not bits. Testing mode & 1 would lump together 1, 3 and
// 5, which are three different requests.
inline constexpr ViUInt16 VI_GPIB_REN_ASSERT = 1;
inline constexpr ViUInt16 VI_GPIB_REN_DEASSERT_GTL = 2;
inline constexpr ViUInt16 VI_GPIB_REN_ASSERT_ADDRESS = 3;
inline constexpr ViUInt16 VI_GPIB_REN_ASSERT_LLO = 4;
inline constexpr ViUInt16 VI_GPIB_REN_ASSERT_ADDRESS_LLO = 5;
inline constexpr ViUInt16 VI_GPIB_REN_ADDRESS_GTL = 6;

// Events and their mechanisms.
inline constexpr ViEventType VI_ALL_ENABLED_EVENTS = 0x3FFF7FFFu;
inline constexpr ViEventType VI_EVENT_IO_COMPLETION = 0x3FFF2009u;
inline constexpr ViEventType VI_EVENT_SERVICE_REQ = 0x3FFF200Bu;
// Above 0x7FFFFFFF, so event types have to stay in an unsigned 32-bit type; in a signed one this
// value would turn negative.
inline constexpr ViEventType VI_EVENT_EXCEPTION = 0xBFFF200Eu;
inline constexpr ViEventType VI_EVENT_USB_INTR = 0xBFFF2037u;
// Mechanisms are bits, so queue and handler together are 1 | 2 = 3.
inline constexpr ViUInt16 VI_QUEUE = 1;
inline constexpr ViUInt16 VI_HNDLR = 2;
inline constexpr ViUInt16 VI_SUSPEND_HNDLR = 4;
// Sets all sixteen bits, more than the three named mechanisms use (1 | 2 | 4 = 7), so a check that
// rejects unknown bits has to let this value through first.
inline constexpr ViUInt16 VI_ALL_MECH = 0xFFFF;
// Being null, it equals no real function's address, so code that looks for a handler must test for
// it before comparing addresses.
inline constexpr ViHndlr VI_ANY_HNDLR = nullptr;
inline constexpr ViAttr VI_ATTR_EVENT_TYPE = 0x3FFF4010u;
inline constexpr ViAttr VI_ATTR_MAX_QUEUE_LENGTH = 0x3FFF0005u;

// What an I/O completion event carries. The return count comes in both widths; the unsuffixed
// name is the one as wide as the platform's count.
inline constexpr ViAttr VI_ATTR_JOB_ID = 0x3FFF4006u;
inline constexpr ViAttr VI_ATTR_STATUS = 0x3FFF4025u;
// The two count attributes differ in the size of the variable they need: four bytes for this one,
// eight for VI_ATTR_RET_COUNT_64. Mixing them up would overrun the smaller variable.
inline constexpr ViAttr VI_ATTR_RET_COUNT_32 = 0x3FFF4026u;
inline constexpr ViAttr VI_ATTR_BUFFER = 0x3FFF4027u;
inline constexpr ViAttr VI_ATTR_RET_COUNT_64 = 0x3FFF4028u;
#if defined(_WIN64) || defined(__LP64__)
// An alias, not a third code: a switch that lists VI_ATTR_RET_COUNT beside the name it stands for
// on that platform fails to compile with a duplicate case. The condition is the one that sets the
// width of ViAttrState.
inline constexpr ViAttr VI_ATTR_RET_COUNT = VI_ATTR_RET_COUNT_64;
#else
inline constexpr ViAttr VI_ATTR_RET_COUNT = VI_ATTR_RET_COUNT_32;
#endif
inline constexpr ViAttr VI_ATTR_OPER_NAME = 0xBFFF4042u;

// Attributes of a USB INSTR session.
inline constexpr ViAttr VI_ATTR_RSRC_CLASS = 0xBFFF0001u;
inline constexpr ViAttr VI_ATTR_RSRC_NAME = 0xBFFF0002u;
inline constexpr ViAttr VI_ATTR_RSRC_IMPL_VERSION = 0x3FFF0003u;
inline constexpr ViAttr VI_ATTR_RSRC_LOCK_STATE = 0x3FFF0004u;
inline constexpr ViAttr VI_ATTR_USER_DATA = 0x3FFF000Au;
inline constexpr ViAttr VI_ATTR_SEND_END_EN = 0x3FFF0016u;
inline constexpr ViAttr VI_ATTR_TERMCHAR = 0x3FFF0018u;
// This is the session's I/O time-out, separate from the openTimeout given to VisaServer::open: a
// new session starts with the time-out its bus reports, not with the caller's open time.
inline constexpr ViAttr VI_ATTR_TMO_VALUE = 0x3FFF001Au;
inline constexpr ViAttr VI_ATTR_IO_PROT = 0x3FFF001Cu;
inline constexpr ViAttr VI_ATTR_SUPPRESS_END_EN = 0x3FFF0036u;
// The character in VI_ATTR_TERMCHAR ends a read only while this is true, so setting the character
// alone changes nothing for reads.
inline constexpr ViAttr VI_ATTR_TERMCHAR_EN = 0x3FFF0038u;
inline constexpr ViAttr VI_ATTR_MANF_NAME = 0xBFFF0072u;
inline constexpr ViAttr VI_ATTR_MODEL_NAME = 0xBFFF0077u;
// For a USB instrument this is the vendor ID, and VI_ATTR_MODEL_CODE the product ID; the matching
// names are separate text attributes.
inline constexpr ViAttr VI_ATTR_MANF_ID = 0x3FFF00D9u;
inline constexpr ViAttr VI_ATTR_MODEL_CODE = 0x3FFF00DFu;
inline constexpr ViAttr VI_ATTR_RSRC_SPEC_VERSION = 0x3FFF0170u;
inline constexpr ViAttr VI_ATTR_INTF_TYPE = 0x3FFF0171u;
inline constexpr ViAttr VI_ATTR_RSRC_MANF_NAME = 0xBFFF0174u;
inline constexpr ViAttr VI_ATTR_INTF_NUM = 0x3FFF0176u;
inline constexpr ViAttr VI_ATTR_4882_COMPLIANT = 0x3FFF019Fu;
inline constexpr ViAttr VI_ATTR_USB_SERIAL_NUM = 0xBFFF01A0u;
inline constexpr ViAttr VI_ATTR_USB_INTFC_NUM = 0x3FFF01A1u;
inline constexpr ViAttr VI_ATTR_USB_PROTOCOL = 0x3FFF01A7u;
// The one attribute in UsbAttributes::read whose presence depends on the device: a size of 0 is
// reported as VI_ERROR_NSUP_ATTR instead of as a value.
inline constexpr ViAttr VI_ATTR_USB_MAX_INTR_SIZE = 0x3FFF01AFu;
inline constexpr ViAttr VI_ATTR_INTF_INST_NAME = 0xBFFF00E9u;

// Serial (ASRL INSTR) attributes and their values.
inline constexpr ViAttr VI_ATTR_ASRL_BAUD = 0x3FFF0021u;           // ViUInt32
// The type noted beside each code is the size of the client's variable. Writing a ViUInt32 where
// ViUInt16 is noted would overwrite two bytes beyond it.
inline constexpr ViAttr VI_ATTR_ASRL_DATA_BITS = 0x3FFF0022u;      // ViUInt16
inline constexpr ViAttr VI_ATTR_ASRL_PARITY = 0x3FFF0023u;         // ViUInt16
inline constexpr ViAttr VI_ATTR_ASRL_STOP_BITS = 0x3FFF0024u;      // ViUInt16
inline constexpr ViAttr VI_ATTR_ASRL_FLOW_CNTRL = 0x3FFF0025u;     // ViUInt16
inline constexpr ViAttr VI_ATTR_ASRL_AVAIL_NUM = 0x3FFF00ACu;      // ViUInt32
// The line states are signed because VI_STATE_UNKNOWN is -1; read as a ViUInt16 it would appear as
// 65535.
inline constexpr ViAttr VI_ATTR_ASRL_CTS_STATE = 0x3FFF00AEu;      // ViInt16
inline constexpr ViAttr VI_ATTR_ASRL_DCD_STATE = 0x3FFF00AFu;      // ViInt16
inline constexpr ViAttr VI_ATTR_ASRL_DISCARD_NULL = 0x3FFF00B0u;   // ViBoolean
inline constexpr ViAttr VI_ATTR_ASRL_DSR_STATE = 0x3FFF00B1u;      // ViInt16
inline constexpr ViAttr VI_ATTR_ASRL_DTR_STATE = 0x3FFF00B2u;      // ViInt16
inline constexpr ViAttr VI_ATTR_ASRL_END_IN = 0x3FFF00B3u;         // ViUInt16
inline constexpr ViAttr VI_ATTR_ASRL_END_OUT = 0x3FFF00B4u;        // ViUInt16
inline constexpr ViAttr VI_ATTR_ASRL_REPLACE_CHAR = 0x3FFF00BEu;   // ViUInt8
inline constexpr ViAttr VI_ATTR_ASRL_RI_STATE = 0x3FFF00BFu;       // ViInt16
inline constexpr ViAttr VI_ATTR_ASRL_RTS_STATE = 0x3FFF00C0u;      // ViInt16
inline constexpr ViAttr VI_ATTR_ASRL_XON_CHAR = 0x3FFF00C1u;       // ViUInt8
inline constexpr ViAttr VI_ATTR_ASRL_XOFF_CHAR = 0x3FFF00C2u;      // ViUInt8
inline constexpr ViAttr VI_ATTR_ASRL_CONNECTED = 0x3FFF01BBu;      // ViBoolean
inline constexpr ViAttr VI_ATTR_ASRL_BREAK_STATE = 0x3FFF01BCu;    // ViInt16
inline constexpr ViAttr VI_ATTR_ASRL_BREAK_LEN = 0x3FFF01BDu;      // ViInt16, milliseconds
inline constexpr ViAttr VI_ATTR_ASRL_ALLOW_TRANSMIT = 0x3FFF01BEu; // ViBoolean
inline constexpr ViAttr VI_ATTR_ASRL_WIRE_MODE = 0x3FFF01BFu;      // ViInt16
inline constexpr ViUInt16 VI_ASRL_PAR_NONE = 0;
inline constexpr ViUInt16 VI_ASRL_PAR_ODD = 1;
inline constexpr ViUInt16 VI_ASRL_PAR_EVEN = 2;
inline constexpr ViUInt16 VI_ASRL_PAR_MARK = 3;
inline constexpr ViUInt16 VI_ASRL_PAR_SPACE = 4;
// Stop bits are counted in tenths, so one and a half is the whole number 15. Integer division by
// 10 would turn it into 1.
inline constexpr ViUInt16 VI_ASRL_STOP_ONE = 10;
inline constexpr ViUInt16 VI_ASRL_STOP_ONE5 = 15;
inline constexpr ViUInt16 VI_ASRL_STOP_TWO = 20;
inline constexpr ViUInt16 VI_ASRL_FLOW_NONE = 0;
// The flow control values are single bits, so a combination has a number of its own: XON/XOFF with
// RTS/CTS is 1 | 2 = 3.
inline constexpr ViUInt16 VI_ASRL_FLOW_XON_XOFF = 1;
inline constexpr ViUInt16 VI_ASRL_FLOW_RTS_CTS = 2;
inline constexpr ViUInt16 VI_ASRL_FLOW_DTR_DSR = 4;
inline constexpr ViUInt16 VI_ASRL_END_NONE = 0;
// These are consecutive choices, in contrast to flow control: 3 means a break, not last bit plus
// termination character.
inline constexpr ViUInt16 VI_ASRL_END_LAST_BIT = 1;
inline constexpr ViUInt16 VI_ASRL_END_TERMCHAR = 2;
inline constexpr ViUInt16 VI_ASRL_END_BREAK = 3;
inline constexpr ViInt16 VI_ASRL_WIRE_485_4 = 0;
inline constexpr ViInt16 VI_ASRL_WIRE_485_2_DTR_ECHO = 1;
inline constexpr ViInt16 VI_ASRL_WIRE_485_2_DTR_CTRL = 2;
inline constexpr ViInt16 VI_ASRL_WIRE_485_2_AUTO = 3;
// The RS-232 modes start at 128, clear of the RS-485 modes 0 to 3. They need the full ViInt16,
// since 128 does not fit in a signed byte.
inline constexpr ViInt16 VI_ASRL_WIRE_232_DTE = 128;
inline constexpr ViInt16 VI_ASRL_WIRE_232_DCE = 129;
inline constexpr ViInt16 VI_ASRL_WIRE_232_AUTO = 130;
inline constexpr ViInt16 VI_STATE_ASSERTED = 1;
inline constexpr ViInt16 VI_STATE_UNASSERTED = 0;
inline constexpr ViInt16 VI_STATE_UNKNOWN = -1;
// The serial names equal the general flush masks bit for bit, so a flush handles both spellings
// with one test, and a switch can list only one of them.
inline constexpr ViUInt16 VI_ASRL_IN_BUF = VI_IO_IN_BUF;
inline constexpr ViUInt16 VI_ASRL_OUT_BUF = VI_IO_OUT_BUF;
inline constexpr ViUInt16 VI_ASRL_IN_BUF_DISCARD = VI_IO_IN_BUF_DISCARD;
inline constexpr ViUInt16 VI_ASRL_OUT_BUF_DISCARD = VI_IO_OUT_BUF_DISCARD;
// A value for VI_ATTR_IO_PROT, like VI_PROT_NORMAL, and not one of the buffer masks above,
// although it has the same number as VI_READ_BUF_DISCARD.
inline constexpr ViUInt16 VI_PROT_4882_STRS = 4;
