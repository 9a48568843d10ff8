// How a serial line marks the end of a message, which it has no signal for: on input a byte
// that ends a read (the termination character, or one with the last data bit set), on output
// what a write adds to its last byte (that bit, the termination character, or a break).
#pragma once

#include "visa_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace asrl {

// The top bit of the data bits in use: 0x80 with 8, 0x10 with 5.
std::uint8_t lastBitMask(std::uint16_t dataBits);

// What ends a read: VI_ATTR_ASRL_END_IN, with the session's termination character.
struct InputEnd {
    std::uint16_t mode = 2; // VI_ASRL_END_TERMCHAR
    char termChar = '\n';
    bool termCharEnabled = false;
    std::uint8_t lastBit = 0x80;
};

struct EndFound {
    std::size_t position = 0; // of the byte that ends the read
    // VI_SUCCESS where the mode says END; VI_SUCCESS_TERM_CHAR where the termination
    // character ends it because VI_ATTR_TERMCHAR_EN asks so.
    ViStatus status = VI_SUCCESS;
};

// The first byte of `bytes` that ends a read, if any.
std::optional<EndFound> findInputEnd(std::string_view bytes, const InputEnd& end);

// What a write sends for the last part of a message: VI_ATTR_ASRL_END_OUT applied when the
// write ends the message with END (VI_ATTR_SEND_END_EN). None when the bytes go as they are
// (END_NONE, END_BREAK, or no END); END_LAST_BIT clears that bit on every byte but the last and
// sets it there; END_TERMCHAR adds the termination character.
std::optional<std::string> shapeOutput(std::string_view bytes, std::uint16_t mode,
                                       bool endOfMessage, char termChar, std::uint8_t lastBit);

} // namespace asrl
