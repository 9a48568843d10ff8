// USB INSTR resource names and the search expressions matched against them.
#pragma once

#include "visa_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usbtmc {

// "USB0::0x%04X::0x%04X::<serial>::INSTR", with "::<interface>" before "::INSTR" only when
// the device has more than one USBTMC interface.
std::string instrumentName(std::uint16_t vendorId, std::uint16_t productId, std::string_view serial,
                           std::optional<int> interfaceNumber);

// The expression language: "?" one character, "*" any run, anything else literal; the other
// operators of VISA's language are VI_ERROR_INV_EXPR, as is an empty expression.
ViStatus checkExpression(std::string_view expression);

// Matches the whole name, ignoring case. The expression must have passed checkExpression.
bool matchesExpression(std::string_view expression, std::string_view name);

// Whether a name given to viOpen means the listed one: case is ignored, "USB::" stands for
// "USB0::" and a missing "::INSTR" is implied.
bool sameResource(std::string_view given, std::string_view listed);

// Whether the text has the form of a resource name at all ("<interface>::...").
bool isResourceName(std::string_view name);

} // namespace usbtmc
