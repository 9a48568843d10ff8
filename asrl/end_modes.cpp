/*
 * Decides where a serial read ends and what a write changes to mark the end of a message. The
 * functions hold no state: mode, termination character and last-bit mask come in with each call,
 * and the mask has to match the data bits in use. An empty result means that no end was found, or
 * that the bytes go out unchanged.
 */
#include "end_modes.h"

#include "visa_extended_api.h"

namespace asrl {

std::uint8_t lastBitMask(std::uint16_t dataBits)
{
    // Takes 1 to 8: 7 gives 1 << 6, 0x40, while 9 would lose the bit in the cast.
    return static_cast<std::uint8_t>(1u << (dataBits - 1));
}

std::optional<EndFound> findInputEnd(std::string_view bytes, const InputEnd& end)
{
    const bool termCharEnds = end.termCharEnabled || end.mode == VI_ASRL_END_TERMCHAR;
    const bool lastBitEnds = end.mode == VI_ASRL_END_LAST_BIT;
    if (!lastBitEnds) {
        if (!termCharEnds) {
            return std::nullopt;
        }
        const std::size_t at = bytes.find(end.termChar);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        // With both the mode and the enable set, the enable decides the status.
        return EndFound{at, end.termCharEnabled ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS};
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        // Tested before the character, so a byte that meets both counts as END.
        if ((byte & end.lastBit) != 0) {
            return EndFound{at, VI_SUCCESS};
        }
        if (termCharEnds && bytes[at] == end.termChar) {
            return EndFound{at, VI_SUCCESS_TERM_CHAR};
        }
    }
    return std::nullopt;
}

std::optional<std::string> shapeOutput(std::string_view bytes, std::uint16_t mode,
                                       bool endOfMessage, char termChar, std::uint8_t lastBit)
{
    if (!endOfMessage) {
        return std::nullopt;
    }
    switch (mode) {
    case VI_ASRL_END_LAST_BIT: {
        std::string shaped(bytes);
        for (char& byte : shaped) {
            byte = static_cast<char>(static_cast<std::uint8_t>(byte) & ~lastBit);
        }
        // back() on an empty string is undefined; an empty message stays empty.
        if (!shaped.empty()) {
            shaped.back() = static_cast<char>(static_cast<std::uint8_t>(shaped.back()) | lastBit);
        }
        return shaped;
    }
    case VI_ASRL_END_TERMCHAR: {
        std::string shaped;
        shaped.reserve(bytes.size() + 1);
        shaped.append(bytes);
        shaped.push_back(termChar);
        return shaped;
    }
    default:
        return std::nullopt;
    }
}

} // namespace asrl
