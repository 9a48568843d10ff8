// Resource names and the search expressions of viFindRsrc.
#pragma once

#include "visa_types.h"

#include <cstdint>
#include <string>
#include <string_view>

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A name viParseRsrc takes (see parseResourceName).
bool isResourceName(std::string_view name);

// The one spelling of a well-formed name that two spellings of the same resource share: upper
// case, the board number 0 where none is given, "::INSTR" where no resource class is, and no
// USB interface number 0 (the interface a USB name without one means).
std::string canonicalResourceName(std::string_view name);

// What viParseRsrc tells of a name: its interface type and board, its class, and the name in
// full (board and class spelled out). Only the grammar is checked, not whether it exists:
// <interface>[board]::<part>::...[::<class>], every part printable with no blanks, and for USB
// the vendor and product IDs (and an interface number, if one is given) numbers.
struct ParsedResourceName {
    ViStatus status = VI_SUCCESS; // VI_ERROR_INV_RSRC_NAME for what is no resource name
    std::uint16_t interfaceType = 0;
    std::uint16_t board = 0;
    std::string resourceClass;
    std::string expanded;
};
ParsedResourceName parseResourceName(std::string_view name);

// Whether a name given to viOpen means the listed one.
bool sameResource(std::string_view given, std::string_view listed);

// The expression language: "?" one character, "*" any run, anything else literal. VISA's other
// operators ([] () | + \ ^ {}) are VI_ERROR_INV_EXPR, as is an empty expression.
ViStatus checkExpression(std::string_view expression);

// Whole-name, case-insensitive match of an expression that passed checkExpression.
bool matchesExpression(std::string_view expression, std::string_view name);

// Copies a name into a caller's VI_FIND_BUFLEN-byte descriptor buffer (if there is one), cut to
// fit with its NUL; the part copied.
std::string_view copyDescriptor(std::string_view name, ViChar* descriptor);
