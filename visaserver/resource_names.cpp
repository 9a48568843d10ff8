#include "resource_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view kSeparator = "::";
constexpr std::uint16_t VI_INTF_USB_TYPE = 7;

// The classes of the standard's resource names; a name that ends in none of them is an INSTR.
constexpr std::array<std::string_view, 7> kResourceClasses{
    "INSTR", "RAW", "SOCKET", "INTFC", "BACKPLANE", "SERVANT", "MEMACC"};

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

char upper(char c)
{
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::vector<std::string_view> parts(std::string_view name)
{
    std::vector<std::string_view> split;
    for (;;) {
        const std::size_t end = name.find(kSeparator);
        split.push_back(name.substr(0, end));
        if (end == std::string_view::npos) {
            return split;
        }
        name = name.substr(end + kSeparator.size());
    }
}

// What a part may hold: printable characters other than blanks. A blank or a control
// character is a typing slip (a trailing space, a pasted tab), never part of a name.
bool isPartText(std::string_view part)
{
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7F;
    });
}

// A USB vendor or product ID, or an interface number: decimal, or hexadecimal after "0x",
// no larger than the field it names.
bool isNumberPart(std::string_view part, unsigned largest)
{
    int base = 10;
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    return !part.empty() && error == std::errc() && end == part.data() + part.size() &&
           value <= largest;
}

// The interface types of the standard's resource names, by the word a name starts with.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 7> kInterfaces{{
    {"GPIB", 1},
    {"VXI", 2},
    {"ASRL", 4},
    {"PXI", 5},
    {"TCPIP", 6},
    {"USB", VI_INTF_USB_TYPE},
    {"FIREWIRE", 9},
}};

// The interface type of a name's first part (letters, then a board number), 0 for none.
std::uint16_t interfaceType(std::string_view interfacePart)
{
    const std::string_view word =
        interfacePart.substr(0, interfacePart.find_first_of("0123456789"));
    for (const auto& [known, type] : kInterfaces) {
        if (word.size() == known.size() &&
            std::equal(word.begin(), word.end(), known.begin(),
                       [](char x, char y) { return lower(x) == lower(y); })) {
            return type;
        }
    }
    return 0;
}

// Letters, then the board number if any.
bool isInterfacePart(std::string_view part)
{
    std::size_t i = 0;
    while (i < part.size() && isLetter(part[i])) {
        ++i;
    }
    if (i == 0) {
        return false;
    }
    while (i < part.size() && isDigit(part[i])) {
        ++i;
    }
    return i == part.size();
}

} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool isResourceName(std::string_view name)
{
    // An interface the standard names is held to its grammar; another, the bus may know.
    const std::vector<std::string_view> split = parts(name);
    if (split.size() < 2 || !isInterfacePart(split.front()) ||
        !std::all_of(split.begin(), split.end(), isPartText)) {
        return false;
    }
    return interfaceType(split.front()) == 0 || parseResourceName(name).status == VI_SUCCESS;
}

std::string canonicalResourceName(std::string_view name)
{
    std::string canonical;
    canonical.reserve(name.size() + 8);
    const std::size_t interfaceEnd = std::min(name.find(kSeparator), name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i == interfaceEnd && i > 0 && !isDigit(name[i - 1])) {
            canonical.push_back('0'); // "USB::" is board 0
        }
        canonical.push_back(upper(name[i]));
    }
    const std::size_t lastPart = canonical.rfind(kSeparator);
    const std::string_view resourceClass = lastPart == std::string::npos
                                               ? std::string_view()
                                               : std::string_view(canonical).substr(lastPart + 2);
    if (std::find(kResourceClasses.begin(), kResourceClasses.end(), resourceClass) ==
        kResourceClasses.end()) {
        canonical += "::INSTR";
    }
    // USB<b>::<maker>::<model>::<serial>::0::<class> is the same resource as the name without
    // the interface number (which clients such as PyVISA always spell out).
    const std::vector<std::string_view> split = parts(canonical);
    if (split.size() == 6 && split[0].starts_with("USB") && split[4] == "0") {
        const std::size_t interfaceAt =
            static_cast<std::size_t>(split[4].data() - canonical.data());
        canonical.erase(interfaceAt - kSeparator.size(), kSeparator.size() + 1);
    }
    return canonical;
}

ParsedResourceName parseResourceName(std::string_view name)
{
    ParsedResourceName parsed;
    const std::vector<std::string_view> split = parts(name);
    if (split.size() < 2 || !isInterfacePart(split.front()) ||
        !std::all_of(split.begin(), split.end(), isPartText)) {
        parsed.status = VI_ERROR_INV_RSRC_NAME;
        return parsed;
    }
    const std::string_view interfacePart = split.front();
    const std::size_t digits = interfacePart.find_first_of("0123456789");
    const std::string_view word = interfacePart.substr(0, digits);
    const std::string_view boardText =
        digits == std::string_view::npos ? std::string_view() : interfacePart.substr(digits);
    const auto known = std::find_if(kInterfaces.begin(), kInterfaces.end(), [&](const auto& entry) {
        return equalsIgnoringCase(word, entry.first);
    });
    // isResourceName let through only letters and then digits, so the board is all digits.
    unsigned board = 0;
    if (known == kInterfaces.end() || boardText.size() > 4) {
        parsed.status = VI_ERROR_INV_RSRC_NAME;
        return parsed;
    }
    std::from_chars(boardText.data(), boardText.data() + boardText.size(), board);
    std::string lastPart(split.back());
    for (char& c : lastPart) {
        c = upper(c);
    }
    const bool classGiven = std::find(kResourceClasses.begin(), kResourceClasses.end(), lastPart) !=
                            kResourceClasses.end();
    // USB<board>::<vendor>::<product>::<serial>[::<interface number>][::INSTR|RAW]: the IDs
    // and the interface number are numbers.
    const std::size_t addressParts = split.size() - 1 - (classGiven ? 1 : 0);
    if (known->second == VI_INTF_USB_TYPE &&
        (addressParts < 3 || addressParts > 4 || !isNumberPart(split[1], 0xFFFF) ||
         !isNumberPart(split[2], 0xFFFF) || (addressParts == 4 && !isNumberPart(split[4], 0xFF)) ||
         (classGiven && lastPart != "INSTR" && lastPart != "RAW"))) {
        parsed.status = VI_ERROR_INV_RSRC_NAME;
        return parsed;
    }
    parsed.interfaceType = known->second;
    parsed.board = static_cast<std::uint16_t>(board);
    parsed.resourceClass = classGiven ? lastPart : "INSTR";
    parsed.expanded = std::string(known->first) + std::to_string(board);
    for (std::size_t i = 1; i < split.size() - (classGiven ? 1 : 0); ++i) {
        parsed.expanded += kSeparator;
        parsed.expanded += split[i];
    }
    parsed.expanded += "::" + parsed.resourceClass;
    return parsed;
}

bool sameResource(std::string_view given, std::string_view listed)
{
    return canonicalResourceName(given) == canonicalResourceName(listed);
}

ViStatus checkExpression(std::string_view expression)
{
    constexpr std::string_view kUnsupported = "[]{}()|+\\^";
    return !expression.empty() && expression.find_first_of(kUnsupported) == std::string_view::npos
               ? VI_SUCCESS
               : VI_ERROR_INV_EXPR;
}

bool matchesExpression(std::string_view expression, std::string_view name)
{
    // Classic wildcard walk: remember the last '*' and retry from one character further on. A
    // '*' is an operator before it is a character, so "*" matches "*ABC" too.
    std::size_t e = 0;
    std::size_t n = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t starMatchedUpTo = 0;
    while (n < name.size()) {
        if (e < expression.size() && expression[e] == '*') {
            starAt = e++;
            starMatchedUpTo = n;
        } else if (e < expression.size() &&
                   (expression[e] == '?' || lower(expression[e]) == lower(name[n]))) {
            ++e;
            ++n;
        } else if (starAt != std::string_view::npos) {
            e = starAt + 1;
            n = ++starMatchedUpTo;
        } else {
            return false;
        }
    }
    while (e < expression.size() && expression[e] == '*') {
        ++e;
    }
    return e == expression.size();
}

std::string_view copyDescriptor(std::string_view name, ViChar* descriptor)
{
    const std::string_view copied = name.substr(0, VI_FIND_BUFLEN - 1);
    if (descriptor != nullptr) {
        std::memcpy(descriptor, copied.data(), copied.size());
        descriptor[copied.size()] = '\0';
    }
    return copied;
}
