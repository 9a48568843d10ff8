#include "hislip_attributes.h"

#include "visa_extended_api.h"

namespace tcpip::hislip {

namespace {

// ViVersion: the major number in the top 12 bits, the minor in the next 12.
ViUInt32 visaVersion(std::uint16_t wireVersion)
{
    return (ViUInt32{static_cast<std::uint8_t>(wireVersion >> 8)} << 20) |
           (ViUInt32{static_cast<std::uint8_t>(wireVersion & 0xFF)} << 8);
}

} // namespace

AttributeRead HislipAttributes::read(ViAttr attribute, void* value) const
{
    const SessionState& state = *m_state;
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
        return putAttributeString(value, "INSTR");
    case VI_ATTR_INTF_TYPE:
        return putAttribute<ViUInt16>(value, VI_INTF_TCPIP);
    case VI_ATTR_INTF_NUM:
        return putAttribute<ViUInt16>(value, state.board);
    case VI_ATTR_INTF_INST_NAME:
        return putAttributeString(value, "TCPIP" + std::to_string(state.board));
    case VI_ATTR_TCPIP_ADDR:
        return putAttributeString(value, state.address);
    case VI_ATTR_TCPIP_HOSTNAME:
        return putAttributeString(value, state.hostName);
    case VI_ATTR_TCPIP_PORT:
        return putAttribute<ViUInt16>(value, state.port);
    case VI_ATTR_TCPIP_DEVICE_NAME:
        return putAttributeString(value, state.subAddress);
    case VI_ATTR_TCPIP_NODELAY:
        return putAttribute<ViBoolean>(value, state.noDelay ? VI_TRUE : VI_FALSE);
    case VI_ATTR_TCPIP_KEEPALIVE:
        return putAttribute<ViBoolean>(value, state.keepAlive ? VI_TRUE : VI_FALSE);
    case VI_ATTR_TCPIP_IS_HISLIP:
        return putAttribute<ViBoolean>(value, VI_TRUE);
    case VI_ATTR_TCPIP_HISLIP_VERSION:
        return putAttribute<ViUInt32>(value, visaVersion(state.version));
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
        return putAttribute<ViBoolean>(value, state.overlapWanted ? VI_TRUE : VI_FALSE);
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB:
        return putAttribute<ViUInt32>(value, state.maximumMessageKb.load());
    default:
        return {VI_ERROR_NSUP_ATTR, {}};
    }
}

bool HislipAttributes::has(ViAttr attribute) const
{
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_INTF_INST_NAME:
    case VI_ATTR_TCPIP_ADDR:
    case VI_ATTR_TCPIP_HOSTNAME:
    case VI_ATTR_TCPIP_PORT:
    case VI_ATTR_TCPIP_DEVICE_NAME:
    case VI_ATTR_TCPIP_IS_HISLIP:
    case VI_ATTR_TCPIP_HISLIP_VERSION:
        return true;
    default:
        return isSettable(attribute);
    }
}

bool isSettable(ViAttr attribute)
{
    return attribute == VI_ATTR_TCPIP_NODELAY || attribute == VI_ATTR_TCPIP_KEEPALIVE ||
           attribute == VI_ATTR_TCPIP_HISLIP_OVERLAP_EN ||
           attribute == VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB;
}

} // namespace tcpip::hislip
