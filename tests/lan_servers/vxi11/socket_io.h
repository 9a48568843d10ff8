// What the emulated VXI-11 server does with its sockets: listen, send whole, never SIGPIPE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A socket bound to address:port (network-order IPv4), listening when it is a stream; -1 with
// the reason in `error` otherwise. `boundPort` is the port it got.
int openListener(std::uint32_t address, std::uint16_t port, bool stream, std::uint16_t& boundPort,
                 std::string& error);
// Sends every byte, or returns false when the connection is gone.
bool sendAll(int socket, std::string_view bytes);
// The same for pieces sent as one (a header, the data after it), without joining them.
bool sendAll(int socket, std::vector<std::string_view> pieces);
