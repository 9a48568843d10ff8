/*
 * Answers attribute queries for a VXI-11 session from fixed values and two fields, the board
 * number and device name; any other attribute is refused with VI_ERROR_NSUP_ATTR.
 */
#include "vxi11_attributes.h"

#include "visa_extended_api.h"

namespace vxi11 {

AttributeRead Vxi11Attributes::read(ViAttr attribute, void* value) const
{
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
        return putAttributeString(value, "INSTR");
    case VI_ATTR_INTF_TYPE:
        return putAttribute<ViUInt16>(value, VI_INTF_TCPIP);
    case VI_ATTR_INTF_NUM:
        return putAttribute<ViUInt16>(value, board);
    case VI_ATTR_INTF_INST_NAME:
        return putAttributeString(value, "TCPIP" + std::to_string(board));
    case VI_ATTR_TCPIP_DEVICE_NAME:
        return putAttributeString(value, deviceName);
    default:
        return {VI_ERROR_NSUP_ATTR, {}};
    }
}

// Lists the same attributes as the switch in read(), so one added there must be added here too.
bool Vxi11Attributes::has(ViAttr attribute) const
{
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_INTF_INST_NAME:
    case VI_ATTR_TCPIP_DEVICE_NAME:
        return true;
    default:
        return false;
    }
}

} // namespace vxi11
