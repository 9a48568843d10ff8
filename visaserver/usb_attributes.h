// The attributes of a USB INSTR resource, answered for its session by the transports whose
// resources are USB devices (usbtmc/, and the simulator, whose instruments are USB-shaped).
// The core never names them: it asks the session's BusAttributes.
#pragma once

#include "transport.h"

#include <cstdint>
#include <string>

struct UsbAttributes final : BusAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serialNumber;
    std::string manufacturerName;
    std::string modelName;
    int interfaceNumber = 0;
    bool usb488 = false;                // VI_ATTR_USB_PROTOCOL: USB488 rather than plain USBTMC
    bool ieee4882 = false;              // a USB488.2 interface, answering IEEE 488.2 commands
    std::uint16_t maxInterruptSize = 0; // interrupt-IN packet size; 0 without the endpoint

    AttributeRead read(ViAttr attribute, void* value) const override;
    bool has(ViAttr attribute) const override;
};
