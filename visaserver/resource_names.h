// Resource names and the search expressions of viFindRsrc.
#pragma once

#include "visa_types.h"

#include <string>
#include <string_view>

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// <interface>[board]::<part>::...[::<class>], every part non-empty, the interface in letters.
bool isResourceName(std::string_view name);

// The one spelling of a well-formed name that two spellings of the same resource share: upper
// case, the board number 0 where none is given, "::INSTR" where no resource class is.
std::string canonicalResourceName(std::string_view name);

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
