/*
 * Turns configured text into a status code: text with a 0x prefix must parse whole as hexadecimal,
 * and other text must equal a name that statusName gives for a listed code.
 */
#include "status_lookup.h"

#include "visa_status.h"

#include <array>
#include <charconv>

namespace {

// Every code visa_types.h declares; names are compared through statusName so they cannot drift.
constexpr std::array kKnownCodes{
    VI_SUCCESS,
    VI_SUCCESS_MAX_CNT,
    VI_WARN_NULL_OBJECT,
    VI_ERROR_SYSTEM_ERROR,
    VI_ERROR_INV_OBJECT,
    VI_ERROR_RSRC_NFOUND,
    VI_ERROR_INV_RSRC_NAME,
    VI_ERROR_TMO,
    VI_ERROR_INV_EXPR,
    VI_ERROR_IO,
    VI_ERROR_INV_FMT,
    VI_ERROR_NSUP_FMT,
    VI_ERROR_RSRC_BUSY,
    VI_ERROR_INV_PARAMETER,
    VI_ERROR_ALLOC,
    VI_ERROR_NSUP_OPER,
    VI_ERROR_LIBRARY_NFOUND,
    VI_ERROR_CONN_LOST,
};

} // namespace

std::optional<ViStatus> parseStatus(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        std::uint32_t bits = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
        // A ninth significant digit overflows the 32 bits, and "0x12G" stops before the G; both
        // are refused.
        if (error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        // Not checked against the list, so a configuration can ask for codes outside it, such as
        // 0x3FFF0077.
        return toViStatus(bits);
    }
    for (const ViStatus code : kKnownCodes) {
        if (statusName(code) == text) {
            return code;
        }
    }
    return std::nullopt;
}
