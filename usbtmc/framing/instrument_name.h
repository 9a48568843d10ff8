// The resource name of a USBTMC interface, as the backend lists it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usbtmc {

// "USB0::0x%04X::0x%04X::<serial>::INSTR", with "::<interface>" before "::INSTR" when given
// (the scan gives it when the device has more than one USBTMC interface, or its one is not 0).
std::string instrumentName(std::uint16_t vendorId, std::uint16_t productId, std::string_view serial,
                           std::optional<int> interfaceNumber);

} // namespace usbtmc
