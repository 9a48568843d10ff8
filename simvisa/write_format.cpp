/*
 * Builds the bytes of one write in two passes: parse splits the format into literal pieces, some
 * followed by an argument, and formatMessage then joins them while taking the arguments in order.
 * A null format, a null argument or an unsupported directive yields an error status and no bytes.
 */
#include "write_format.h"

#include <string_view>
#include <vector>

namespace {

// The format is checked whole before any argument is taken, so a bad directive sends nothing.
struct Piece {
    std::string literal;
    bool isArgument = false;
};

std::vector<Piece> parse(std::string_view format, bool& supported)
{
    // Starting with one piece keeps back() valid; "a%sb" becomes "a" with an argument, then "b"
    // without.
    std::vector<Piece> pieces(1);
    supported = true;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // Past the end this is a NUL, so a final % is unsupported while a final backslash stays
        // literal.
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        if (c == '%') {
            if (next == '%') {
                pieces.back().literal.push_back('%');
            } else if (next == 's') {
                pieces.back().isArgument = true;
                pieces.emplace_back();
            } else {
                supported = false;
                return {};
            }
            ++i;
        } else if (c == '\\' &&
                   (next == 'n' || next == 'r' || next == 't' || next == '\\' || next == '"')) {
            // Formatted I/O decodes these in the format itself, as C source would.
            constexpr std::string_view kFrom = "nrt\\\"";
            constexpr std::string_view kTo = "\n\r\t\\\"";
            pieces.back().literal.push_back(kTo[kFrom.find(next)]);
            ++i;
        } else {
            pieces.back().literal.push_back(c);
        }
    }
    return pieces;
}

} // namespace

FormattedMessage formatMessage(const char* format, va_list* args)
{
    FormattedMessage message;
    if (format == nullptr) {
        message.status = VI_ERROR_INV_PARAMETER;
        return message;
    }
    bool supported = false;
    const std::vector<Piece> pieces = parse(format, supported);
    if (!supported) {
        message.status = VI_ERROR_NSUP_FMT;
        return message;
    }
    for (const Piece& piece : pieces) {
        message.bytes += piece.literal;
        if (piece.isArgument) {
            // Reading through the pointer moves the caller's own list on, one argument for each
            // marked piece.
            const char* text = va_arg(*args, const char*);
            if (text == nullptr) {
                message.status = VI_ERROR_INV_PARAMETER;
                message.bytes.clear();
                return message;
            }
            message.bytes += text;
        }
    }
    return message;
}
