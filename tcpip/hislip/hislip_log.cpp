/*
 * Logs a server message with its text as hex, under VI_SUCCESS whatever code the server sent.
 */
#include "hislip_log.h"

#include "call_log.h"
#include "library_log.h"

namespace tcpip::hislip {

void logServerMessage(std::string_view kind, std::uint8_t code, std::string_view text)
{
    CallLogLine line(kLibraryLog, "hislipServerMessage");
    line.word("kind", kind).number("code", code).hex("data", text);
    line.write(VI_SUCCESS);
}

} // namespace tcpip::hislip
