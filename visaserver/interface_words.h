// The word that begins each interface type's resource names, and what a search expression's
// literal start says of the interfaces its names can be on: how viFindRsrc asks only the
// transports an expression can match.
#pragma once

#include "visa_extended_api.h"

#include <string_view>

// The expression up to its first `?` or `*`: every name it matches begins with it.
std::string_view literalPrefix(std::string_view expression);

// Whether a name of the interface type can begin with `prefix` (ignoring case): the prefix is
// the start of the interface's word, or the word followed by a board number or "::". An
// interface type with no word may begin with anything.
bool interfaceMayStart(ViUInt16 interfaceType, std::string_view prefix);
