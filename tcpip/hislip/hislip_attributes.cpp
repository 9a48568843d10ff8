/*
 * Answers the HiSLIP attributes from the connection's shared state at the moment of the call and
 * passes the others to LanAttributes.
 */
#include "hislip_attributes.h"

#include "visa_extended_api.h"

namespace tcpip::hislip {

namespace {

// ViVersion: the major number in the top 12 bits, the minor in the next 12.
ViUInt32 visaVersion(std::uint16_t wireVersion)
{
    // The high byte of the wire version is the major number, the low byte the minor: 0x0201
    // becomes 0x00200100.
    return (ViUInt32{static_cast<std::uint8_t>(wireVersion >> 8)} << 20) |
           (ViUInt32{static_cast<std::uint8_t>(wireVersion & 0xFF)} << 8);
}

} // namespace

// The options pointer shares ownership of the whole state, so the options live as long as the base
// class holds it. The base is initialised first, so `state` may be moved from only afterwards.
HislipAttributes::HislipAttributes(std::shared_ptr<const SessionState> state)
    : LanAttributes(state->endpoint,
                    std::shared_ptr<const LanSocketOptions>(state, &state->options)),
      m_state(std::move(state))
{
}

AttributeRead HislipAttributes::read(ViAttr attribute, void* value) const
{
    const SessionState& state = *m_state;
    switch (attribute) {
    case VI_ATTR_TCPIP_IS_HISLIP:
        return putAttribute<ViBoolean>(value, VI_TRUE);
    case VI_ATTR_TCPIP_HISLIP_VERSION:
        return putAttribute<ViUInt32>(value, visaVersion(state.version));
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
        // Reports the mode asked for, which can differ from the one in force, `overlapped`.
        return putAttribute<ViBoolean>(value, state.overlapWanted ? VI_TRUE : VI_FALSE);
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB:
        return putAttribute<ViUInt32>(value, state.maximumMessageKb.load());
    default:
        return LanAttributes::read(attribute, value);
    }
}

bool HislipAttributes::has(ViAttr attribute) const
{
    // Keep these cases in step with those in read().
    switch (attribute) {
    case VI_ATTR_TCPIP_IS_HISLIP:
    case VI_ATTR_TCPIP_HISLIP_VERSION:
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB:
        return true;
    default:
        return LanAttributes::has(attribute);
    }
}

} // namespace tcpip::hislip
