// The host part of a TCPIP resource name: an IPv4 dotted quad, a bracketed IPv6 literal (a zone
// may follow a "%") or a DNS host name.
#pragma once

#include "resource_names.h"

#include <optional>
#include <string_view>

struct LanHost {
    TcpipAddress::Host kind = TcpipAddress::Host::Name;
    std::string_view text; // an IPv6 literal without its brackets
};

// None for what is no host: an address out of range, an unbalanced bracket, a blank, a label
// that is empty, too long or starts or ends with a hyphen.
std::optional<LanHost> parseLanHost(std::string_view part);
