#include "write_format.h"

#include "format_directive.h"

#include <string_view>
#include <vector>

namespace {

struct Piece {
    std::string literal;
    bool isArgument = false; // a "%s" follows the literal
};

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

ViStatus parse(std::string_view format, std::vector<Piece>& pieces)
{
    pieces.assign(1, Piece{});
    for (std::size_t i = 0; i < format.size();) {
        if (format[i] == '%') {
            const FormatDirective directive = readWriteDirective(format.substr(i));
            if (directive.status != VI_SUCCESS) {
                return directive.status;
            }
            if (directive.text == "%%") {
                pieces.back().literal.push_back('%');
            } else if (directive.text == "%s") {
                pieces.back().isArgument = true;
                pieces.emplace_back();
            } else {
                return VI_ERROR_NSUP_FMT;
            }
            i += directive.text.size();
        } else if (const std::size_t taken =
                       decodeEscape(format.substr(i), pieces.back().literal)) {
            i += taken;
        } else {
            pieces.back().literal.push_back(format[i++]);
        }
    }
    return VI_SUCCESS;
}

} // namespace

FormattedWrite formatWrite(const char* format, va_list* args)
{
    FormattedWrite message;
    if (format == nullptr) {
        message.status = VI_ERROR_INV_PARAMETER;
        return message;
    }
    std::vector<Piece> pieces;
    message.status = parse(format, pieces);
    if (message.status != VI_SUCCESS) {
        return message;
    }
    for (const Piece& piece : pieces) {
        message.bytes += piece.literal;
        if (piece.isArgument) {
            const char* text = va_arg(*args, const char*);
            if (text == nullptr) {
                message.status = VI_ERROR_INV_PARAMETER;
                message.bytes.clear();
                return message;
            }
            message.bytes += text;
        }
    }
    // A line feed that came with an argument is data; only the format's own one ends the message.
    const std::string& last = pieces.back().literal;
    message.endOfMessage = !last.empty() && last.back() == '\n';
    return message;
}
