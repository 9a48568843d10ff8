/*
 * Builds instrument names and compares them in two ways: sameResource brings both names to one
 * canonical form and tests equality, while matchesExpression walks a wildcard expression over a
 * name. Both fold case through the same helper.
 */
#include "resource_name.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace usbtmc {

namespace {

char folded(char c)
{
    // toupper is undefined for negative values, which a plain char above 0x7F may have.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string upper(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        result += folded(c);
    }
    return result;
}

// For comparison only: "usb::0x1::0x2::s" becomes "USB0::0X1::0X2::S::INSTR".
std::string canonical(std::string_view name)
{
    std::string result = upper(name);
    if (result.starts_with("USB::")) {
        result = "USB0" + result.substr(3);
    }
    if (!result.ends_with("::INSTR")) {
        result += "::INSTR";
    }
    return result;
}

// Characters that are operators in VISA's full expression language.
constexpr std::string_view kUnsupportedOperators = "[]()|+\\{}^";

} // namespace

std::string instrumentName(std::uint16_t vendorId, std::uint16_t productId, std::string_view serial,
                           std::optional<int> interfaceNumber)
{
    // The formatted prefix takes 22 characters and a NUL; the serial, of unknown length, is
    // appended to the string instead.
    std::array<char, 32> ids{};
    std::snprintf(ids.data(), ids.size(), "USB0::0x%04X::0x%04X::", vendorId, productId);
    std::string name = ids.data();
    name += serial;
    if (interfaceNumber) {
        name += "::" + std::to_string(*interfaceNumber);
    }
    return name + "::INSTR";
}

ViStatus checkExpression(std::string_view expression)
{
    if (expression.empty() || expression.find_first_of(kUnsupportedOperators) != expression.npos) {
        return VI_ERROR_INV_EXPR;
    }
    return VI_SUCCESS;
}

// "A*C" on "ABCC": the star first takes "B", the next C matches but leaves one over, so the star
// grows to "BC" and the last C matches.
bool matchesExpression(std::string_view expression, std::string_view name)
{
    // Greedy matching with one back-track point, the last "*" seen.
    std::size_t e = 0;
    std::size_t n = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t starMatched = 0;
    while (n < name.size()) {
        if (e < expression.size() &&
            (expression[e] == '?' || folded(expression[e]) == folded(name[n]))) {
            ++e;
            ++n;
        } else if (e < expression.size() && expression[e] == '*') {
            starAt = e++;
            starMatched = n;
        } else if (starAt != std::string_view::npos) {
            e = starAt + 1;
            n = ++starMatched;
        } else {
            return false;
        }
    }
    // Stars left once the name is used up match an empty run.
    while (e < expression.size() && expression[e] == '*') {
        ++e;
    }
    return e == expression.size();
}

bool sameResource(std::string_view given, std::string_view listed)
{
    return canonical(given) == canonical(listed);
}

bool isResourceName(std::string_view name)
{
    // A separator at the very start, as in "::INSTR", leaves no interface part and is refused.
    const std::size_t separator = name.find("::");
    return separator != std::string_view::npos && separator > 0;
}

} // namespace usbtmc
