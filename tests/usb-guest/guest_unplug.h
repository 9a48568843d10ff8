// Unplugging an emulated instrument the way a cable does, from the device side: its gadget is
// unbound from its UDC and bound again. And the process's open descriptors, to see that a
// session lost that way leaks none.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The UDC the configfs gadget of this name is bound to ("" when none).
std::string gadgetUdc(const std::string& gadget);
bool setGadgetUdc(const std::string& gadget, const std::string& udc);

bool waitForPath(const std::string& path, std::chrono::milliseconds timeout);

std::size_t openDescriptors();
