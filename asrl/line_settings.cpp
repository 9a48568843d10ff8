/*
 * Checks serial settings and puts them on a tty. checkLineSettings has to pass first: the flag
 * helpers behind applyLineSettings turn an unknown data size into 8 bits and an unknown parity
 * into none without complaint. Applying sets framing and flow control, then the rate, and reads
 * both back, since a driver can accept a call without taking the setting.
 */
#include "line_settings.h"

#include "line_rate.h"

#include <cerrno>
#include <cstdlib>

#include <termios.h>

namespace asrl {

namespace {

constexpr std::uint16_t kKnownFlow =
    VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS | VI_ASRL_FLOW_DTR_DSR;

tcflag_t sizeFlag(std::uint16_t dataBits)
{
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

tcflag_t parityFlags(std::uint16_t parity)
{
    switch (parity) {
    case VI_ASRL_PAR_ODD:
        return PARENB | PARODD;
    case VI_ASRL_PAR_EVEN:
        return PARENB;
    // CMSPAR makes the parity bit constant: 1 with PARODD, 0 without.
    case VI_ASRL_PAR_MARK:
        return PARENB | CMSPAR | PARODD;
    case VI_ASRL_PAR_SPACE:
        return PARENB | CMSPAR;
    default:
        return 0;
    }
}

// The control flags the settings decide; a driver that cannot do one clears it.
constexpr tcflag_t kFramingFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

bool closeEnough(std::uint32_t asked, std::uint32_t taken)
{
    const auto difference = std::llabs(static_cast<long long>(asked) - taken);
    // Within 2 percent: for 9600 asked, 9792 passes (192 * 50 = 9600) and 9800 fails (200 * 50 =
    // 10000).
    return difference * 50 <= static_cast<long long>(asked);
}

} // namespace

ViStatus checkLineSettings(const LineSettings& settings, bool hasModemLines)
{
    if (settings.baud == 0 || settings.dataBits < 5 || settings.dataBits > 8 ||
        settings.parity > VI_ASRL_PAR_SPACE) {
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    const bool fiveBits = settings.dataBits == 5;
    switch (settings.stopBits) {
    case VI_ASRL_STOP_ONE:
        break;
    // termios has one flag for a longer stop, so 1.5 is taken only with 5 data bits and 2 only
    // with more.
    case VI_ASRL_STOP_ONE5:
        if (!fiveBits) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        break;
    case VI_ASRL_STOP_TWO:
        if (fiveBits) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        break;
    default:
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    // DTR/DSR is a known bit but is refused as well.
    if ((settings.flow & ~kKnownFlow) != 0 || (settings.flow & VI_ASRL_FLOW_DTR_DSR) != 0 ||
        ((settings.flow & VI_ASRL_FLOW_RTS_CTS) != 0 && !hasModemLines)) {
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    return VI_SUCCESS;
}

ViStatus applyLineSettings(int descriptor, const LineSettings& settings)
{
    termios line{};
    if (::tcgetattr(descriptor, &line) != 0) {
        return VI_ERROR_IO;
    }
    ::cfmakeraw(&line);
    // cfmakeraw leaves some of these bits as the port's last user set them.
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    line.c_cflag &= ~kFramingFlags;
    line.c_cflag |= CLOCAL | CREAD | sizeFlag(settings.dataBits) | parityFlags(settings.parity);
    if (settings.parity != VI_ASRL_PAR_NONE) {
        line.c_iflag |= INPCK; // a byte with a parity error is read as NUL
    }
    if (settings.stopBits != VI_ASRL_STOP_ONE) {
        line.c_cflag |= CSTOPB; // 1.5 with 5 data bits, 2 with more
    }
    if ((settings.flow & VI_ASRL_FLOW_RTS_CTS) != 0) {
        line.c_cflag |= CRTSCTS;
    }
    if ((settings.flow & VI_ASRL_FLOW_XON_XOFF) != 0) {
        line.c_iflag |= IXON | IXOFF;
    }
    line.c_cc[VSTART] = static_cast<cc_t>(settings.xonChar);
    line.c_cc[VSTOP] = static_cast<cc_t>(settings.xoffChar);
    // With no data, a non-blocking read then fails with EAGAIN; with VMIN 0 it could return 0,
    // which readFromLine takes for a hang-up.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (::tcsetattr(descriptor, TCSANOW, &line) != 0) {
        return errno == EINVAL ? VI_ERROR_NSUP_ATTR_STATE : VI_ERROR_IO;
    }
    std::uint32_t taken = 0;
    // setLineRate starts from the settings now on the port and changes only the rate, so the
    // framing just set stays.
    if (const int error = setLineRate(descriptor, settings.baud, taken); error != 0) {
        return error == EINVAL ? VI_ERROR_NSUP_ATTR_STATE : VI_ERROR_IO;
    }
    termios after{};
    if (::tcgetattr(descriptor, &after) != 0) {
        return VI_ERROR_IO;
    }
    // tcsetattr reports success when any one of the changes was made, so only this comparison
    // shows a refused framing flag.
    const bool framingKept = (after.c_cflag & kFramingFlags) == (line.c_cflag & kFramingFlags);
    return framingKept && closeEnough(settings.baud, taken) ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
}

} // namespace asrl
