#include "resource_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view kSeparator = "::";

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
    const std::vector<std::string_view> split = parts(name);
    return split.size() >= 2 && isInterfacePart(split.front()) &&
           std::none_of(split.begin(), split.end(),
                        [](std::string_view part) { return part.empty(); });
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
    return canonical;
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
