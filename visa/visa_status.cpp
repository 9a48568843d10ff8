#include "visa_status.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace {

// The one list of codes by name, read both ways.
constexpr std::array<std::pair<ViStatus, const char*>, 19> kStatusNames{{
    {VI_SUCCESS, "VI_SUCCESS"},
    {VI_SUCCESS_MAX_CNT, "VI_SUCCESS_MAX_CNT"},
    {VI_WARN_NULL_OBJECT, "VI_WARN_NULL_OBJECT"},
    {VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR"},
    {VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT"},
    {VI_ERROR_INV_EXPR, "VI_ERROR_INV_EXPR"},
    {VI_ERROR_RSRC_NFOUND, "VI_ERROR_RSRC_NFOUND"},
    {VI_ERROR_INV_RSRC_NAME, "VI_ERROR_INV_RSRC_NAME"},
    {VI_ERROR_TMO, "VI_ERROR_TMO"},
    {VI_ERROR_ALLOC, "VI_ERROR_ALLOC"},
    {VI_ERROR_IO, "VI_ERROR_IO"},
    {VI_ERROR_INV_FMT, "VI_ERROR_INV_FMT"},
    {VI_ERROR_NSUP_FMT, "VI_ERROR_NSUP_FMT"},
    {VI_ERROR_RSRC_BUSY, "VI_ERROR_RSRC_BUSY"},
    {VI_ERROR_INV_PARAMETER, "VI_ERROR_INV_PARAMETER"},
    {VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER"},
    {VI_ERROR_LIBRARY_NFOUND, "VI_ERROR_LIBRARY_NFOUND"},
    {VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST"},
    {VI_ERROR_NPERMISSION, "VI_ERROR_NPERMISSION"},
}};

} // namespace

std::string statusHex(ViStatus status)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%08X", static_cast<unsigned>(status));
    return text.data();
}

std::string statusName(ViStatus status)
{
    for (const auto& [code, name] : kStatusNames) {
        if (code == status) {
            return name;
        }
    }
    return statusHex(status);
}

std::optional<ViStatus> statusFromText(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        std::uint32_t bits = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
        if (error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return toViStatus(bits);
    }
    for (const auto& [code, name] : kStatusNames) {
        if (text == name) {
            return code;
        }
    }
    return std::nullopt;
}
