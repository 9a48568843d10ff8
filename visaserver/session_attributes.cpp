/*
 * Answers reads and writes of a session's attributes, with one switch for each direction. Values
 * common to every bus come from the session's settings or from constants here, while the rest go
 * to the bus: reads through the description's attributes, writes through the connection. A write
 * is checked at its full width before it is narrowed and stored, so a refused value leaves the
 * settings as they were. Changes to the termination character or its enable flag are also passed
 * on to the connection.
 */
#include "session_attributes.h"

#include <chrono>
#include <cstdint>

namespace {

// 1.0 of this implementation, in the standard's version layout (major.minor.sub-minor).
constexpr ViUInt32 kImplementationVersion = 0x00100000u;
// The release of the standard whose operations, names and values this library follows.
constexpr ViUInt32 kSpecVersion = 0x00500800u;
constexpr const char* kImplementationMaker = "BenchTalk";

// The inverse of the VI_ATTR_TMO_VALUE case in setSessionAttribute, so a timeout set as infinite
// reads back as VI_TMO_INFINITE.
ViUInt32 timeoutValue(std::chrono::milliseconds timeout)
{
    // The comparison is >= so that a duration beyond kWaitForever also reads as infinite and never
    // reaches the narrowing cast.
    return timeout >= kWaitForever ? VI_TMO_INFINITE : static_cast<ViUInt32>(timeout.count());
}

// Exactly the two values pass; another nonzero number, such as 2, is refused rather than taken as
// true.
bool isBoolean(ViAttrState value)
{
    return value == VI_TRUE || value == VI_FALSE;
}

} // namespace

// The lock state is handed in by the caller because it is not read from the session. Each case
// writes through a put helper whose type fixes how many bytes land in the caller's slot, so that
// type must match the attribute's width.
AttributeRead getSessionAttribute(const InstrumentSession& session, ViAccessMode lockState,
                                  ViAttr attribute, void* value)
{
    const InstrumentDescription& device = session.description;
    const SessionSettings& settings = session.settings;
    switch (attribute) {
    case VI_ATTR_RSRC_NAME:
        return putAttributeString(value, device.resourceName);
    case VI_ATTR_RSRC_IMPL_VERSION:
        return putAttribute<ViUInt32>(value, kImplementationVersion);
    case VI_ATTR_RSRC_SPEC_VERSION:
        return putAttribute<ViUInt32>(value, kSpecVersion);
    case VI_ATTR_RSRC_MANF_NAME:
        return putAttributeString(value, kImplementationMaker);
    case VI_ATTR_RSRC_LOCK_STATE:
        return putAttribute<ViAccessMode>(value, lockState);
    case VI_ATTR_TMO_VALUE:
        return putAttribute<ViUInt32>(value, timeoutValue(settings.timeout));
    case VI_ATTR_TERMCHAR:
        // Going through an unsigned byte keeps high values intact: 0xFF may be held as a negative
        // char, yet reads as 255.
        return putAttribute<ViUInt8>(value, static_cast<ViUInt8>(settings.termChar));
    case VI_ATTR_TERMCHAR_EN:
        return putAttribute<ViBoolean>(value, settings.termCharEnabled ? VI_TRUE : VI_FALSE);
    case VI_ATTR_SEND_END_EN:
        return putAttribute<ViBoolean>(value, settings.sendEnd ? VI_TRUE : VI_FALSE);
    case VI_ATTR_SUPPRESS_END_EN:
        return putAttribute<ViBoolean>(value, settings.suppressEnd ? VI_TRUE : VI_FALSE);
    case VI_ATTR_IO_PROT:
        // A bus with protocols of its own (IEEE 488.2 strings on a socket or a serial line)
        // answers it; every other has normal framing alone.
        if (device.attributes && device.attributes->has(attribute)) {
            return device.attributes->read(attribute, value);
        }
        return putAttribute<ViUInt16>(value, VI_PROT_NORMAL);
    case VI_ATTR_USER_DATA:
        // An address: as wide as a pointer, so a 32-bit caller's slot is not overrun.
        return putAttribute<std::uintptr_t>(value, static_cast<std::uintptr_t>(settings.userData));
    case VI_ATTR_MAX_QUEUE_LENGTH:
        return putAttribute<ViUInt32>(value, settings.maxQueueLength);
    case VI_ATTR_RD_BUF_OPER_MODE:
        // A cleared flag means a different mode for each buffer: VI_FLUSH_DISABLE for reading,
        // VI_FLUSH_WHEN_FULL for writing.
        return putAttribute<ViUInt16>(value, settings.readFlushOnAccess ? VI_FLUSH_ON_ACCESS
                                                                        : VI_FLUSH_DISABLE);
    case VI_ATTR_WR_BUF_OPER_MODE:
        return putAttribute<ViUInt16>(value, settings.writeFlushOnAccess ? VI_FLUSH_ON_ACCESS
                                                                         : VI_FLUSH_WHEN_FULL);
    case VI_ATTR_RD_BUF_SIZE:
        return putAttribute<ViUInt32>(value, settings.readBufferSize);
    case VI_ATTR_WR_BUF_SIZE:
        return putAttribute<ViUInt32>(value, settings.writeBufferSize);
    default:
        // The interface, the class and what only the session's bus has, from its transport.
        return device.attributes ? device.attributes->read(attribute, value)
                                 : AttributeRead{VI_ERROR_NSUP_ATTR, {}};
    }
}

ViStatus setSessionAttribute(InstrumentSession& session, ViAttr attribute, ViAttrState value)
{
    SessionSettings& settings = session.settings;
    switch (attribute) {
    case VI_ATTR_MAX_QUEUE_LENGTH:
        // The upper bound protects the 32-bit setting: 0x100000001 would otherwise be stored as 1.
        if (value == 0 || value > 0xFFFFFFFFu) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        // Read-only from the first viEnableEvent on, as the queue is made then.
        if (session.events && !session.events->resize(static_cast<std::size_t>(value))) {
            return VI_ERROR_ATTR_READONLY;
        }
        // Reached only if the resize succeeded or the session has no event object, so the setting
        // never disagrees with a queue that refused the change.
        settings.maxQueueLength = static_cast<std::uint32_t>(value);
        return VI_SUCCESS;
    case VI_ATTR_TMO_VALUE: {
        const auto ms = static_cast<ViUInt32>(value);
        // Tests the original value, not ms, which has already lost any higher bits.
        // VI_TMO_INFINITE itself passes, being the largest value allowed.
        if (value > VI_TMO_INFINITE) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        // The infinite value must become kWaitForever rather than a count of milliseconds; 0 stays
        // a zero timeout.
        settings.timeout = ms == VI_TMO_INFINITE ? kWaitForever : std::chrono::milliseconds(ms);
        return VI_SUCCESS;
    }
    case VI_ATTR_TERMCHAR:
        if (value > 0xFF) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        settings.termChar = static_cast<char>(value);
        tellTermination(session);
        return VI_SUCCESS;
    case VI_ATTR_TERMCHAR_EN:
    case VI_ATTR_SEND_END_EN:
    case VI_ATTR_SUPPRESS_END_EN: {
        if (!isBoolean(value)) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        // A reference, so the one assignment below changes whichever of the three flags the
        // attribute names.
        bool& setting = attribute == VI_ATTR_TERMCHAR_EN   ? settings.termCharEnabled
                        : attribute == VI_ATTR_SEND_END_EN ? settings.sendEnd
                                                           : settings.suppressEnd;
        setting = value == VI_TRUE;
        // The other two flags are only stored; the connection is not told of them here.
        if (attribute == VI_ATTR_TERMCHAR_EN) {
            tellTermination(session);
        }
        return VI_SUCCESS;
    }
    case VI_ATTR_IO_PROT:
        // The same test as in the read, so both directions agree on whether the bus or the fixed
        // normal framing answers.
        if (session.description.attributes && session.description.attributes->has(attribute)) {
            return session.connection->setBusAttribute(attribute, value);
        }
        // Vendor-specific USBTMC framing is not implemented; normal framing is all there is.
        return value == VI_PROT_NORMAL ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
    case VI_ATTR_USER_DATA:
        settings.userData = value;
        return VI_SUCCESS;
    case VI_ATTR_RD_BUF_OPER_MODE:
        if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_DISABLE) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        settings.readFlushOnAccess = value == VI_FLUSH_ON_ACCESS;
        return VI_SUCCESS;
    case VI_ATTR_WR_BUF_OPER_MODE:
        if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_WHEN_FULL) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        settings.writeFlushOnAccess = value == VI_FLUSH_ON_ACCESS;
        return VI_SUCCESS;
    case VI_ATTR_RD_BUF_SIZE: // set by viSetBuf
    case VI_ATTR_WR_BUF_SIZE:
    case VI_ATTR_RSRC_NAME:
    case VI_ATTR_RSRC_IMPL_VERSION:
    case VI_ATTR_RSRC_SPEC_VERSION:
    case VI_ATTR_RSRC_MANF_NAME:
    case VI_ATTR_RSRC_LOCK_STATE:
        return VI_ERROR_ATTR_READONLY;
    // Asking has() first keeps an attribute the bus lacks from reaching the connection; it gives
    // VI_ERROR_NSUP_ATTR instead.
    default:
        // The bus's own: its transport takes the value or says it is read-only.
        return session.description.attributes && session.description.attributes->has(attribute)
                   ? session.connection->setBusAttribute(attribute, value)
                   : VI_ERROR_NSUP_ATTR;
    }
}

// Sends character and flag together, so either may change alone and the connection still gets a
// consistent pair. Call it after the settings are updated, since it reads them, and only with a
// connection present.
void tellTermination(InstrumentSession& session)
{
    session.connection->setReadTermination(
        {session.settings.termChar, session.settings.termCharEnabled});
}
