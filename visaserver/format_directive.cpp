/*
 * Reads one directive from left to right with a single position, at, that each step moves past
 * what it accepts. The write and read variants parse their own prefix, then share takeArraySize,
 * the modifiers and finish, which checks the conversion character. A refusal goes through invalid,
 * which returns the text up to where reading stopped. The results are views into the caller's
 * format string, so that string must outlive them.
 */
#include "format_directive.h"

namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kModifiers = "lhLzZ";
constexpr std::string_view kWriteConversions = "diouxXfeEgGcsbByaA";
constexpr std::string_view kReadConversions = "diouxXfeEgGcsbBtTy";

// Moves past every leading character of the set; returns what it passed.
std::string_view take(std::string_view format, std::size_t& at, std::string_view set)
{
    // The position must not lie past the end, because substr throws there. The callers start at 1,
    // so the format has to hold at least its "%".
    const std::size_t start = at;
    while (at < format.size() && set.find(format[at]) != std::string_view::npos) {
        ++at;
    }
    return format.substr(start, at - start);
}

FormatDirective invalid(std::string_view format, std::size_t at)
{
    // Starts from a fresh directive, so a width or count read before the error is not passed on.
    FormatDirective directive;
    directive.status = VI_ERROR_INV_FMT;
    directive.text = format.substr(0, at);
    return directive;
}

FormatDirective finish(std::string_view format, std::size_t at, std::string_view conversions,
                       FormatDirective directive)
{
    if (at >= format.size()) {
        return invalid(format, at);
    }
    const char conversion = format[at];
    if (conversion == '[' && conversions == kReadConversions) {
        // Starting two past the "[" makes "%[]" fail for want of a closing bracket, while "%[a]x"
        // closes at index 3 and yields the text "%[a]".
        const std::size_t close = format.find(']', at + 2); // "[]...]" holds a ']' itself
        if (close == std::string_view::npos) {
            return invalid(format, format.size());
        }
        at = close;
    } else if (conversions.find(conversion) == std::string_view::npos) {
        return invalid(format, at + 1);
    }
    directive.conversion = conversion;
    directive.text = format.substr(0, at + 1);
    return directive;
}

// ",N", ",*" or ",#": the size of an array argument.
bool takeArraySize(std::string_view format, std::size_t& at)
{
    // No comma means no array size, which is valid. Once a comma is seen, a size must follow:
    // "%,d" fails with the text "%,".
    if (at >= format.size() || format[at] != ',') {
        return true;
    }
    ++at;
    if (at < format.size() && (format[at] == '*' || format[at] == '#')) {
        ++at;
        return true;
    }
    return !take(format, at, kDigits).empty();
}

} // namespace

FormatDirective readWriteDirective(std::string_view format)
{
    if (format.substr(0, 2) == "%%") {
        return FormatDirective{VI_SUCCESS, format.substr(0, 2), '%', {}, false};
    }
    std::size_t at = 1;
    for (;;) {
        // Flags and "@" modifiers may alternate, so the loop goes on until neither is found:
        // "%@1-5d" passes "@1", then "-", and leaves 5 as the width. A leading zero counts as a
        // flag, so "%05d" also has the width "5".
        take(format, at, "-+ #0");
        if (at + 1 < format.size() && format[at] == '@' &&
            std::string_view("123HQB").find(format[at + 1]) != std::string_view::npos) {
            at += 2;
            continue;
        }
        break;
    }
    FormatDirective directive;
    if (at < format.size() && format[at] == '*') {
        // When writing, "*" takes the width from an argument. When reading, the same character
        // suppresses assignment and leaves counted false; there "#" sets it.
        directive.counted = true;
        ++at;
    } else {
        directive.width = take(format, at, kDigits);
    }
    if (at < format.size() && format[at] == '.') {
        ++at;
        if (at < format.size() && format[at] == '*') {
            ++at;
        } else {
            take(format, at, kDigits);
        }
    }
    if (!takeArraySize(format, at)) {
        return invalid(format, at);
    }
    take(format, at, kModifiers);
    return finish(format, at, kWriteConversions, directive);
}

FormatDirective readReadDirective(std::string_view format)
{
    if (format.substr(0, 2) == "%%") {
        return FormatDirective{VI_SUCCESS, format.substr(0, 2), '%', {}, false};
    }
    std::size_t at = 1;
    if (at < format.size() && format[at] == '*') {
        ++at; // assignment suppressed
    }
    FormatDirective directive;
    if (at < format.size() && format[at] == '#') {
        directive.counted = true;
        ++at;
        if (at < format.size() && kDigits.find(format[at]) != std::string_view::npos) {
            return invalid(format, at + 1); // a width from the argument and one written down
        }
    } else {
        directive.width = take(format, at, kDigits);
        // "%0d" is refused, but "%05d" passes with the width "05", because one digit other than
        // zero is enough.
        if (!directive.width.empty() &&
            directive.width.find_first_not_of('0') == std::string_view::npos) {
            return invalid(format, at); // a field of no characters
        }
    }
    if (!takeArraySize(format, at)) {
        return invalid(format, at);
    }
    take(format, at, kModifiers);
    return finish(format, at, kReadConversions, directive);
}
