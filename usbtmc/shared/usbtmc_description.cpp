#include "usbtmc_description.h"

namespace usbtmc {

InstrumentDescription describeInterface(const UsbtmcInterface& interface, std::string manufacturer,
                                        std::string model, const Usb488Capabilities& capabilities)
{
    InstrumentDescription description;
    description.resourceName = interface.name;
    description.vendorId = interface.vendorId;
    description.productId = interface.productId;
    description.serialNumber = interface.serial;
    description.manufacturerName = std::move(manufacturer);
    description.modelName = std::move(model);
    description.interfaceNumber = interface.interfaceNumber;
    description.usb488 = interface.usb488;
    description.trigger = interface.usb488 && capabilities.trigger;
    description.remoteLocal = interface.usb488 && capabilities.remoteLocal;
    description.ieee4882 = interface.usb488 && capabilities.ieee4882;
    description.maxInterruptSize = interface.interruptInPacketSize;
    return description;
}

} // namespace usbtmc
