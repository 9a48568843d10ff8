// A VXI-11 Device_ErrorCode as a VISA status: one mapping for every procedure.
#pragma once

#include "visa_types.h"

#include <cstdint>

namespace vxi11 {

enum DeviceError : std::int32_t {
    NoError = 0,
    SyntaxError = 1,
    DeviceNotAccessible = 3,
    InvalidLink = 4,
    ParameterError = 5,
    ChannelNotEstablished = 6,
    OperationNotSupported = 8,
    OutOfResources = 9,
    DeviceLocked = 11,
    NoLockHeld = 12,
    IoTimeout = 15,
    IoError = 17,
    InvalidAddress = 21,
    Abort = 23,
    ChannelAlreadyEstablished = 29,
};

ViStatus statusOfDeviceError(std::int32_t error);
// create_link's own: a device the server does not know is not found.
ViStatus statusOfCreateLinkError(std::int32_t error);

} // namespace vxi11
