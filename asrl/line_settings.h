// The line's framing and flow, as VISA's serial attributes name them, and putting them on a tty.
#pragma once

#include "visa_extended_api.h"

#include <cstdint>

namespace asrl {

struct LineSettings {
    std::uint32_t baud = 9600;
    std::uint16_t dataBits = 8;
    std::uint16_t parity = VI_ASRL_PAR_NONE;
    std::uint16_t stopBits = VI_ASRL_STOP_ONE;
    std::uint16_t flow = VI_ASRL_FLOW_NONE; // a mask of VI_ASRL_FLOW_*
    std::uint8_t xonChar = 0x11;
    std::uint8_t xoffChar = 0x13;
};

// What the line can take, before it is asked: VI_SUCCESS or VI_ERROR_NSUP_ATTR_STATE. A UART
// sends 1.5 stop bits only with 5 data bits and 2 only with more; Linux has no DTR/DSR flow;
// RTS/CTS needs modem lines.
ViStatus checkLineSettings(const LineSettings& settings, bool hasModemLines);

// Puts the settings on the line (raw bytes, no echo, no translation, the receiver on, modem
// status ignored) and reads them back: VI_ERROR_NSUP_ATTR_STATE when the driver refused them
// or silently took others (a rate more than 2% off, which a UART at the other end cannot
// follow, or framing it dropped), VI_ERROR_IO when the line could not be set at all.
ViStatus applyLineSettings(int descriptor, const LineSettings& settings);

} // namespace asrl
