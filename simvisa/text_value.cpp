/*
 * Expands configured text in one pass from left to right, copying plain characters and replacing
 * runs and backslash escapes. decodeTextValue asks runAt at each opening brace; a brace that
 * starts no well-formed run stays plain text, while a bad escape or an oversized run ends the
 * decoding with an error. After an error the text field still holds what was decoded before it, so
 * a caller has to look at the error first.
 */
#include "text_value.h"

#include <charconv>
#include <optional>

namespace {

// Long answers are the point of {c*N}, but a typo should not eat the machine's memory.
constexpr std::size_t kMaxRun = 1'000'000;

std::optional<int> hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

// "{c*N}" at the start of rest: the length of the mark and N, or nothing when it is plain text.
struct Run {
    std::size_t markLength = 0;
    std::size_t count = 0;
};

std::optional<Run> runAt(std::string_view rest)
{
    if (rest.size() < 5 || rest[0] != '{' || rest[2] != '*') {
        return std::nullopt;
    }
    // The search starts after the star, so the repeated character may itself be a closing brace:
    // "{}*3}" is three of them.
    const std::size_t close = rest.find('}', 3);
    if (close == std::string_view::npos || close == 3) {
        return std::nullopt;
    }
    std::size_t count = 0;
    const char* first = rest.data() + 3;
    const char* last = rest.data() + close;
    const auto [end, error] = std::from_chars(first, last, count);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    // For "{x*200}" the closing brace is at index 6, so the mark is 7 long and the count 200.
    return Run{close + 1, count};
}

} // namespace

DecodedText decodeTextValue(std::string_view raw)
{
    DecodedText decoded;
    std::string& out = decoded.text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '{') {
            if (const auto run = runAt(raw.substr(i))) {
                if (run->count > kMaxRun) {
                    decoded.error = "a run of more than 1000000 characters";
                    return decoded;
                }
                out.append(run->count, raw[i + 1]);
                // One less than the mark, because the loop adds the last step.
                i += run->markLength - 1;
                continue;
            }
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 1 == raw.size()) {
            decoded.error = "a backslash at the end of the text";
            return decoded;
        }
        const char escape = raw[++i];
        switch (escape) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '0':
            out.push_back('\0');
            break;
        case 'x': {
            const auto high = i + 1 < raw.size() ? hexDigit(raw[i + 1]) : std::nullopt;
            const auto low = i + 2 < raw.size() ? hexDigit(raw[i + 2]) : std::nullopt;
            if (!high || !low) {
                decoded.error = "\\x needs two hex digits";
                return decoded;
            }
            // \x4F gives 4 * 16 + 15 = 79, the letter O.
            out.push_back(static_cast<char>(*high * 16 + *low));
            i += 2;
            break;
        }
        default:
            decoded.error = std::string("unknown escape \\") + escape;
            return decoded;
        }
    }
    return decoded;
}

// The result points into the caller's storage, which must outlive it; line feeds at the ends are
// kept.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view kBlank = " \t\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}
