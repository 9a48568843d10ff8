#include "write_format.h"

#include "format_directive.h"

#include <string_view>

namespace {

// The escapes formatted I/O decodes in the format itself (never in an argument): \n \r \t
// \\ \" and up to three octal digits. Returns the characters the escape took, 0 if none.
std::size_t decodeEscape(std::string_view rest, std::string& out)
{
    if (rest.size() < 2 || rest[0] != '\\') {
        return 0;
    }
    constexpr std::string_view kFrom = "nrt\\\"";
    constexpr std::string_view kTo = "\n\r\t\\\"";
    if (const std::size_t at = kFrom.find(rest[1]); at != std::string_view::npos) {
        out.push_back(kTo[at]);
        return 2;
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < 3 && 1 + digits < rest.size() && rest[1 + digits] >= '0' &&
           rest[1 + digits] <= '7') {
        value = value * 8 + static_cast<unsigned>(rest[1 + digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return 0;
    }
    out.push_back(static_cast<char>(value & 0xFF));
    return 1 + digits;
}

} // namespace

FormattedWrite formatWrite(const char* format, va_list* args)
{
    FormattedWrite message;
    if (format == nullptr) {
        message.status = VI_ERROR_INV_PARAMETER;
        return message;
    }
    // One pass, straight into the message: nothing is allocated beyond the bytes themselves.
    const std::string_view text = format;
    bool endsWithOwnLineFeed = false;
    const auto fail = [&](ViStatus status) {
        message.status = status;
        message.bytes.clear();
        return message;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%') {
            // "%s" and "%%" are all that is written; any other directive is checked by the
            // grammar only to tell an unsupported one from an invalid one.
            const char next = i + 1 < text.size() ? text[i + 1] : '\0';
            if (next == 's') {
                const char* argument = va_arg(*args, const char*);
                if (argument == nullptr) {
                    return fail(VI_ERROR_INV_PARAMETER);
                }
                message.bytes += argument;
                endsWithOwnLineFeed = false;
                i += 2;
                continue;
            }
            if (next == '%') {
                message.bytes.push_back('%');
                endsWithOwnLineFeed = false;
                i += 2;
                continue;
            }
            const FormatDirective directive = readWriteDirective(text.substr(i));
            return fail(directive.status != VI_SUCCESS ? directive.status : VI_ERROR_NSUP_FMT);
        }
        if (const std::size_t taken = decodeEscape(text.substr(i), message.bytes)) {
            i += taken;
        } else {
            message.bytes.push_back(text[i++]);
        }
        endsWithOwnLineFeed = message.bytes.back() == '\n';
    }
    // A line feed that came with an argument is data; only the format's own one ends the message.
    message.endOfMessage = endsWithOwnLineFeed;
    return message;
}
