/*
 * Answers attribute queries about a USB instrument from the identity fields held in UsbAttributes.
 * read() chooses a value by attribute code and passes it on in that attribute's VISA type, while
 * has() only tells whether a code belongs to this set. The two switches are separate lists, so a
 * new attribute has to be entered in both.
 */
#include "usb_attributes.h"

#include "visa_extended_api.h"

// value is untyped, so the template argument is the one place here that states each number's
// width.
AttributeRead UsbAttributes::read(ViAttr attribute, void* value) const
{
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
        return putAttributeString(value, "INSTR");
    case VI_ATTR_INTF_TYPE:
        return putAttribute<ViUInt16>(value, VI_INTF_USB);
    case VI_ATTR_INTF_NUM:
        return putAttribute<ViUInt16>(value, 0); // every USB name listed is on board 0
    case VI_ATTR_INTF_INST_NAME:
        return putAttributeString(value, "USB0");
    case VI_ATTR_MANF_ID:
        return putAttribute<ViUInt16>(value, vendorId);
    case VI_ATTR_MODEL_CODE:
        return putAttribute<ViUInt16>(value, productId);
    case VI_ATTR_MANF_NAME:
        return putAttributeString(value, manufacturerName);
    case VI_ATTR_MODEL_NAME:
        return putAttributeString(value, modelName);
    case VI_ATTR_USB_SERIAL_NUM:
        return putAttributeString(value, serialNumber);
    case VI_ATTR_USB_INTFC_NUM:
        // The field is an int, but a USB interface number is one byte, 0 to 255, so narrowing it
        // loses nothing.
        return putAttribute<ViInt16>(value, static_cast<ViInt16>(interfaceNumber));
    case VI_ATTR_USB_PROTOCOL:
        return putAttribute<ViInt16>(value,
                                     usb488 ? VI_USB_PROTOCOL_USB488 : VI_USB_PROTOCOL_USBTMC);
    case VI_ATTR_4882_COMPLIANT:
        return putAttribute<ViBoolean>(value, ieee4882 ? VI_TRUE : VI_FALSE);
    case VI_ATTR_USB_MAX_INTR_SIZE:
        if (maxInterruptSize == 0) {
            return {VI_ERROR_NSUP_ATTR, {}}; // no interrupt-IN endpoint
        }
        return putAttribute<ViUInt16>(value, maxInterruptSize);
    default:
        return {VI_ERROR_NSUP_ATTR, {}};
    }
}

// Lists the codes read() answers whatever the fields hold; empty names and zero ids still count as
// present.
bool UsbAttributes::has(ViAttr attribute) const
{
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_INTF_INST_NAME:
    case VI_ATTR_MANF_ID:
    case VI_ATTR_MODEL_CODE:
    case VI_ATTR_MANF_NAME:
    case VI_ATTR_MODEL_NAME:
    case VI_ATTR_USB_SERIAL_NUM:
    case VI_ATTR_USB_INTFC_NUM:
    case VI_ATTR_USB_PROTOCOL:
    case VI_ATTR_4882_COMPLIANT:
        return true;
    default:
        return false; // VI_ATTR_USB_MAX_INTR_SIZE included: setting it stays VI_ERROR_NSUP_ATTR
    }
}
