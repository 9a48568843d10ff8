/*
 * Turns a client's device name into the key of its instrument by lowering its case and then
 * matching the whole text against the accepted forms.
 */
#include "device_names.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

std::string lowered(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isNumber(std::string_view text, unsigned max)
{
    unsigned value = 0;
    // Signs, spaces and overflow make from_chars fail, and the end check refuses trailing text
    // such as "12x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size() &&
           value <= max;
}

bool isDeviceName(std::string_view name)
{
    if (name.starts_with("inst")) {
        return isNumber(name.substr(4), 99);
    }
    if (!name.starts_with("gpib0,")) {
        return false;
    }
    name.remove_prefix(6);
    const std::size_t comma = name.find(',');
    if (comma == std::string_view::npos) {
        return isNumber(name, 30);
    }
    // Split at the first comma, so a third number lands in the second part and fails there.
    return isNumber(name.substr(0, comma), 30) && isNumber(name.substr(comma + 1), 30);
}

} // namespace

std::optional<std::string> canonicalDeviceName(std::string_view name)
{
    std::string key = lowered(std::string(name));
    if (!isDeviceName(key)) {
        return std::nullopt;
    }
    return key;
}
