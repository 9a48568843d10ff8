/*
 * Expands a format into message bytes in one pass, stopping at the first error with the status
 * set. "a%%b%s" with "x" gives "a%bx".
 */
#include "write_format.h"

#include <string_view>

namespace usbtmc {

FormattedWrite formatWrite(ViConstString format, ViVAList args)
{
    FormattedWrite result;
    if (format == nullptr) {
        result.status = VI_ERROR_INV_PARAMETER;
        return result;
    }
    const std::string_view text(format);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result.bytes += text[i];
            continue;
        }
        // Keeps the ++i below inside the text.
        if (i + 1 == text.size()) {
            result.status = VI_ERROR_INV_FMT;
            return result;
        }
        const char conversion = text[++i];
        if (conversion == '%') {
            result.bytes += '%';
        } else if (conversion == 's') {
            const char* argument = va_arg(args, const char*);
            if (argument == nullptr) {
                result.status = VI_ERROR_INV_PARAMETER;
                return result;
            }
            result.bytes += argument;
        } else {
            result.status = VI_ERROR_NSUP_FMT;
            return result;
        }
    }
    // Judged by the format, not the expanded bytes: "%s" with an argument ending in a line feed
    // still gives false.
    result.endOfMessage = !text.empty() && text.back() == '\n';
    return result;
}

} // namespace usbtmc
