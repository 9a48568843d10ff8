// Comparing names, the search expressions, the descriptor copy; the grammar itself is in
// resource_name_parser.cpp.
#include "resource_names.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The configuration that will name aliases is not read yet.
class NoAliases final : public ResourceAliases {
  public:
    std::optional<std::string> resolve(std::string_view) const override { return std::nullopt; }
    std::string aliasOf(std::string_view) const override { return {}; }
};

} // namespace

const ResourceAliases& noAliases()
{
    static const NoAliases none;
    return none;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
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
