// The server's log: one line per event worth an operator's eye (a client connected, refused,
// dropped and why; an instrument served), to standard error, which systemd's journal takes.
#pragma once

#include <string_view>

namespace serve {

void logLine(std::string_view line);

} // namespace serve
