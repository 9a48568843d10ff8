/*
 * Turns a scan format and its arguments into a bounded target, then copies an answer into that
 * target. parseReadFormat settles the buffer, capacity and optional count; storeText relies on
 * them, needing a non-null buffer and a capacity of at least 1.
 */
#include "read_format.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace usbtmc {

namespace {

ParsedRead failure(ViStatus status)
{
    ParsedRead parsed;
    parsed.status = status;
    return parsed;
}

} // namespace

ParsedRead parseReadFormat(ViConstString format, ViVAList args)
{
    if (format == nullptr) {
        return failure(VI_ERROR_INV_PARAMETER);
    }
    const std::string_view text(format);
    // "abc" holds no directive and is unsupported, while "a%t" or a lone "%" is invalid.
    if (text.size() < 2 || text.front() != '%') {
        return failure(text.find('%') == std::string_view::npos ? VI_ERROR_NSUP_FMT
                                                                : VI_ERROR_INV_FMT);
    }
    if (text.back() != 't') {
        return failure(VI_ERROR_NSUP_FMT);
    }
    const std::string_view width = text.substr(1, text.size() - 2);

    ParsedRead parsed;
    if (width == "#") {
        // Count before buffer: va_arg must follow the caller's argument order.
        parsed.target.count = va_arg(args, ViInt32*);
        parsed.target.buffer = va_arg(args, ViChar*);
        if (parsed.target.count == nullptr || *parsed.target.count < 1) {
            return failure(VI_ERROR_INV_PARAMETER);
        }
        parsed.target.capacity = static_cast<std::size_t>(*parsed.target.count);
    } else if (width.empty()) {
        parsed.target.buffer = va_arg(args, ViChar*);
        parsed.target.capacity = kUnboundedReadSize;
    } else {
        std::size_t characters = 0;
        const auto [end, error] =
            std::from_chars(width.data(), width.data() + width.size(), characters);
        // from_chars stops at the first non-digit, so the end check rejects "5xt"; a number too
        // large sets error, and "%0t" is refused too.
        if (error != std::errc{} || end != width.data() + width.size() || characters == 0) {
            return failure(VI_ERROR_INV_FMT);
        }
        parsed.target.buffer = va_arg(args, ViChar*);
        // "%20t" gives capacity 21, the NUL included.
        parsed.target.capacity = characters + 1;
    }
    if (parsed.target.buffer == nullptr) {
        return failure(VI_ERROR_INV_PARAMETER);
    }
    return parsed;
}

void storeText(const ReadTarget& target, std::string_view text)
{
    // With capacity 5, "HELLO" is cut to "HELL" plus the NUL, and a count receives 4.
    const std::size_t stored = std::min(text.size(), target.maxCharacters());
    std::copy_n(text.data(), stored, target.buffer);
    target.buffer[stored] = '\0';
    if (target.count != nullptr) {
        *target.count = static_cast<ViInt32>(stored);
    }
}

} // namespace usbtmc
