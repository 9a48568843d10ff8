// The library's call log line for what a HiSLIP server reports (Error, FatalError): its code and
// text, since the session goes on after an Error and the program sees no status for it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tcpip::hislip {

void logServerMessage(std::string_view kind, std::uint8_t code, std::string_view text);

} // namespace tcpip::hislip
