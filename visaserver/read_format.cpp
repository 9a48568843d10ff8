/*
 * Turns a viVScanf format and its arguments into a checked destination, then copies the text that
 * was read into it. takeReadTarget settles the buffer, count pointer and character limit;
 * storeRead must get only a target whose status is VI_SUCCESS, because it writes through the
 * buffer unchecked.
 */
#include "read_format.h"

#include "format_directive.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

ReadTarget failed(ViStatus status)
{
    ReadTarget target;
    target.status = status;
    return target;
}

// Anything but one "%t" directive: a format VISA defines is only not supported here; one with
// a broken directive is invalid.
ViStatus refusal(std::string_view format)
{
    for (std::size_t at = format.find('%'); at != std::string_view::npos;
         at = format.find('%', at)) {
        const FormatDirective directive = readReadDirective(format.substr(at));
        if (directive.status != VI_SUCCESS) {
            return directive.status;
        }
        // Resumes after the directive's text, so that its own characters are not scanned as a new
        // start.
        at += directive.text.size();
    }
    return VI_ERROR_NSUP_FMT;
}

} // namespace

ReadTarget takeReadTarget(const char* format, va_list* args, ReadQuirks quirks)
{
    if (format == nullptr) {
        return failed(VI_ERROR_INV_PARAMETER);
    }
    const std::string_view text = format;
    // The two formats nearly every read uses are known at sight.
    FormatDirective directive;
    if (text == "%t" || text == "%#t") {
        directive.text = text;
        directive.conversion = 't';
        directive.counted = text.size() == 3;
    } else if (text.starts_with('%')) {
        directive = readReadDirective(text);
    }
    // No argument has been taken yet, so a refused format leaves args where it was.
    if (directive.status != VI_SUCCESS || directive.text != text || directive.conversion != 't' ||
        text.find_first_of("*,lhLzZ") != std::string_view::npos) {
        return failed(refusal(text));
    }

    ReadTarget target;
    if (directive.counted) {
        target.count = va_arg(*args, ViInt32*);
    }
    target.buffer = va_arg(*args, char*);
    if (target.buffer == nullptr || (directive.counted && target.count == nullptr)) {
        return failed(VI_ERROR_INV_PARAMETER);
    }
    target.maxChars = kUnboundedReadChars;
    if (directive.counted) {
        // A count of 10 allows 9 characters as BufferSize and 10 as MaxChars; the 64-bit type
        // keeps the subtraction from overflowing at the lowest ViInt32.
        const ViInt32 count = *target.count;
        // Under the buffer-size reading a count below 1 leaves no room even for the NUL.
        const std::int64_t chars =
            quirks.hashCount == HashCountReading::BufferSize ? std::int64_t{count} - 1 : count;
        if (chars < 0) {
            return failed(VI_ERROR_INV_PARAMETER);
        }
        target.maxChars = static_cast<std::size_t>(chars);
    } else if (!directive.width.empty() && quirks.width == WidthHandling::Honour) {
        std::size_t width = 0;
        const auto [end, error] = std::from_chars(
            directive.width.data(), directive.width.data() + directive.width.size(), width);
        // "%20t" gives 20, and a width above 4095 is kept as given; one too large for size_t falls
        // back to the default limit.
        target.maxChars = error == std::errc() ? width : kUnboundedReadChars;
    }
    return target;
}

std::size_t storeRead(const ReadTarget& target, std::string_view text)
{
    const std::size_t stored = std::min(text.size(), target.maxChars);
    std::memcpy(target.buffer, text.data(), stored);
    // The NUL comes on top of maxChars: 12 characters with a limit of 9 store 9 and put it at
    // index 9, using 10 bytes.
    target.buffer[stored] = '\0';
    if (target.count != nullptr) {
        *target.count = static_cast<ViInt32>(stored);
    }
    return stored;
}
