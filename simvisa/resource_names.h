// Resource names and the search expressions of viFindRsrc.
#pragma once

#include <string>
#include <string_view>

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The name in lower case, the key under which resource names compare.
std::string lowerCase(std::string_view text);

// <INTERFACE><board>::...::INSTR, every part non-empty.
bool isWellFormedResourceName(std::string_view name);

// The expressions the simulation understands: literal text, '?' and '*'.
bool isSupportedExpression(std::string_view expression);

// Whole-name, case-insensitive match of a supported expression.
bool matchesExpression(std::string_view expression, std::string_view name);
