#include "usbtmc_description.h"

#include "usb_attributes.h"

namespace usbtmc {

InstrumentDescription describeInterface(const UsbtmcInterface& interface, std::string manufacturer,
                                        std::string model, const Usb488Capabilities& capabilities)
{
    InstrumentDescription description;
    description.resourceName = interface.name;
    // READ_STATUS_BYTE and service requests are USB488's, as are the requests its
    // capabilities name. Every USBTMC device drops an unread answer at a new message or a
    // clear, so the core may read ahead.
    DeviceCapabilities& can = description.capabilities;
    can.statusByte = interface.usb488;
    can.serviceRequests = interface.usb488;
    can.trigger = interface.usb488 && capabilities.trigger;
    can.remoteLocal = interface.usb488 && capabilities.remoteLocal;
    can.dropsUnreadAnswer = true;
    auto usb = std::make_shared<UsbAttributes>();
    usb->vendorId = interface.vendorId;
    usb->productId = interface.productId;
    usb->serialNumber = interface.serial;
    usb->manufacturerName = std::move(manufacturer);
    usb->modelName = std::move(model);
    usb->interfaceNumber = interface.interfaceNumber;
    usb->usb488 = interface.usb488;
    usb->ieee4882 = interface.usb488 && capabilities.ieee4882;
    usb->maxInterruptSize = interface.interruptInPacketSize;
    description.attributes = std::move(usb);
    return description;
}

} // namespace usbtmc
