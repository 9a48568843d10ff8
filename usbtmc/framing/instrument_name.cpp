/*
 * Formats the two IDs at fixed width, then appends the serial unchanged and the interface number
 * in decimal.
 */
#include "instrument_name.h"

#include <array>
#include <cstdio>

namespace usbtmc {

std::string instrumentName(std::uint16_t vendorId, std::uint16_t productId, std::string_view serial,
                           std::optional<int> interfaceNumber)
{
    // 16-bit IDs need at most four hex digits, so 22 characters and the terminator fit.
    std::array<char, 32> ids{};
    std::snprintf(ids.data(), ids.size(), "USB0::0x%04X::0x%04X::", vendorId, productId);
    std::string name = ids.data();
    name += serial;
    if (interfaceNumber) {
        name += "::" + std::to_string(*interfaceNumber);
    }
    return name + "::INSTR";
}

} // namespace usbtmc
