/*
 * Checks, compares and searches resource names, ignoring case throughout. Names are checked part
 * by part between "::" separators, and search expressions are matched against the whole name
 * without building any strings.
 */
#include "resource_names.h"

#include <cctype>

namespace {

char lower(char c)
{
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // above 127 can have.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Letters, then optional digits up to the end: "USB0" and "GPIB" pass, "0USB" and "USB0A" do not.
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

std::string lowerCase(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered) {
        c = lower(c);
    }
    return lowered;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool isWellFormedResourceName(std::string_view name)
{
    constexpr std::string_view separator = "::";
    std::size_t parts = 0;
    std::string_view rest = name;
    std::string_view part;
    for (;;) {
        const std::size_t end = rest.find(separator);
        part = rest.substr(0, end);
        // An empty part catches "::::" as well as a separator at either end. The interface rule
        // applies to the first part alone.
        if (part.empty() || (parts == 0 && !isInterfacePart(part))) {
            return false;
        }
        ++parts;
        if (end == std::string_view::npos) {
            break;
        }
        rest = rest.substr(end + separator.size());
    }
    // part now holds the last part. "USB0::INSTR" is enough, but "INSTR" by itself has one part
    // and is refused.
    return parts >= 2 && equalsIgnoringCase(part, "INSTR");
}

bool isSupportedExpression(std::string_view expression)
{
    constexpr std::string_view kUnsupported = "[]{}()|+!&\\^";
    return !expression.empty() && expression.find_first_of(kUnsupported) == std::string_view::npos;
}

bool matchesExpression(std::string_view expression, std::string_view name)
{
    // Classic wildcard walk: remember the last '*' and retry from one character further on.
    std::size_t e = 0;
    std::size_t n = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t starMatchedUpTo = 0;
    // For "*AB" against "AAB", the star first takes nothing and A matches, but B fails on the
    // second A. The walk goes back to just after the star with one more character given to it, and
    // then A and B match.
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
    // The name is used up, so what remains of the expression may only be stars, which can match
    // nothing.
    while (e < expression.size() && expression[e] == '*') {
        ++e;
    }
    return e == expression.size();
}
