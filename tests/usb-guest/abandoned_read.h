// Leaves a device as a program that dies mid-read does: a query and its
// REQUEST_DEV_DEP_MSG_IN go out straight through libusb and the answer is never read, so the
// device's bulk-IN write stays blocked until someone clears it.
#pragma once

#include "guest_bus.h"

#include <cstdint>
#include <string>

// Returns an empty string, or what went wrong.
std::string abandonRead(const GuestDevice& device, const std::string& command,
                        std::uint32_t answerSize);
