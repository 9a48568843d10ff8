/*
 * Handles one formatted read in three steps: parseReadFormat recognises the format, takeReadTarget
 * fetches the pointers it calls for and works out the limit, and storeAnswer copies what fits. The
 * quirk settings decide what a width or a count means.
 */
#include "read_format.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

std::optional<ReadFormat> parseReadFormat(const char* format)
{
    if (format == nullptr) {
        return std::nullopt;
    }
    const std::string_view text = format;
    if (text == "%t") {
        return ReadFormat{ReadFormat::Kind::Unbounded, 0};
    }
    if (text == "%#t") {
        return ReadFormat{ReadFormat::Kind::Counted, 0};
    }
    // "%t" and "%#t" are dealt with above, so three characters leave at least one for the width.
    if (text.size() < 3 || text.front() != '%' || text.back() != 't') {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(1, text.size() - 2);
    std::size_t width = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
    // "%20t" gives 20, while "%0t", "%-5t" and "%5xt" are refused.
    if (error != std::errc() || end != digits.data() + digits.size() || width == 0) {
        return std::nullopt;
    }
    return ReadFormat{ReadFormat::Kind::Width, width};
}

ReadTarget takeReadTarget(const ReadFormat& format, va_list* args, HashCountReading hashCount,
                          WidthHandling width)
{
    ReadTarget target;
    if (format.kind == ReadFormat::Kind::Counted) {
        // The count pointer comes before the buffer in the argument list, so it must be taken
        // first.
        target.count = va_arg(*args, ViInt32*);
    }
    target.buffer = va_arg(*args, char*);
    if (target.buffer == nullptr ||
        (format.kind == ReadFormat::Kind::Counted && target.count == nullptr)) {
        target.status = VI_ERROR_INV_PARAMETER;
        return target;
    }
    switch (format.kind) {
    case ReadFormat::Kind::Unbounded:
        break;
    case ReadFormat::Kind::Width:
        if (width == WidthHandling::Honour) {
            target.maxChars = format.width;
        }
        break;
    case ReadFormat::Kind::Counted: {
        const ViInt32 count = *target.count;
        // Under the buffer-size reading a count below 1 leaves no room even for the NUL.
        const std::int64_t chars =
            hashCount == HashCountReading::BufferSize ? std::int64_t{count} - 1 : count;
        if (chars < 0) {
            target.status = VI_ERROR_INV_PARAMETER;
            return target;
        }
        target.maxChars = static_cast<std::size_t>(chars);
        break;
    }
    }
    return target;
}

StoredAnswer storeAnswer(std::string_view answer, const ReadTarget& target)
{
    StoredAnswer result;
    // With no limit the whole answer is copied, so the caller's buffer must hold its size plus
    // one.
    result.stored = std::min(answer.size(), target.maxChars.value_or(answer.size()));
    result.truncated = result.stored < answer.size();
    std::memcpy(target.buffer, answer.data(), result.stored);
    target.buffer[result.stored] = '\0';
    if (target.count != nullptr) {
        *target.count = static_cast<ViInt32>(result.stored);
    }
    return result;
}
