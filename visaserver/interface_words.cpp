/*
 * Cuts a search expression down to its literal start, then rules out interface types whose names
 * cannot begin that way.
 */
#include "interface_words.h"

#include "resource_names.h"
#include "visa_extended_api.h"

std::string_view literalPrefix(std::string_view expression)
{
    // Without a wildcard, npos keeps the whole expression.
    return expression.substr(0, expression.find_first_of("?*"));
}

bool interfaceMayStart(ViUInt16 interfaceType, std::string_view prefix)
{
    const std::string_view word = interfaceWord(interfaceType);
    if (word.empty()) {
        return true;
    }
    // An empty prefix, as from "*", matches every word.
    if (prefix.size() <= word.size()) {
        return equalsIgnoringCase(prefix, word.substr(0, prefix.size()));
    }
    // After the word: a board number, the separator, or for ASRL a device's path.
    const char next = prefix[word.size()];
    // Only one character past the word is checked, so "GPIB0::x" passes on its "0".
    return equalsIgnoringCase(prefix.substr(0, word.size()), word) &&
           ((next >= '0' && next <= '9') || next == ':' ||
            (interfaceType == VI_INTF_ASRL && next == '/'));
}
