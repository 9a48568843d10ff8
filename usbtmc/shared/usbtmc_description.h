// What the core is told of an open USBTMC interface, built the same way on both roads.
#pragma once

#include "transport.h"
#include "usbtmc_control.h"
#include "usbtmc_interface.h"

#include <string>

namespace usbtmc {

InstrumentDescription describeInterface(const UsbtmcInterface& interface, std::string manufacturer,
                                        std::string model, const Usb488Capabilities& capabilities);

} // namespace usbtmc
