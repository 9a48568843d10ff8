#include "lan_host.h"

#include <algorithm>
#include <cctype>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isAlphanumeric(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Four decimal octets of at most 255. A leading zero is refused, since some resolvers read
// "010" as octal and reach another host than the one meant.
bool isIpv4(std::string_view text)
{
    for (int octet = 0; octet < 4; ++octet) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 4 && isDigit(text[digits])) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) {
            return false;
        }
        text.remove_prefix(digits);
        if (octet < 3) {
            if (text.empty() || text[0] != '.') {
                return false;
            }
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

bool isHexGroup(std::string_view group)
{
    return !group.empty() && group.size() <= 4 &&
           std::all_of(group.begin(), group.end(), isHexDigit);
}

// Eight groups of up to four hex digits, or fewer with one "::" standing for the rest; the
// last two may be written as an IPv4 address.
bool isIpv6(std::string_view text)
{
    int groups = 0;
    bool compressed = false;
    if (text.starts_with("::")) {
        compressed = true;
        text.remove_prefix(2);
        if (text.empty()) {
            return true;
        }
    }
    for (;;) {
        const std::size_t end = text.find(':');
        const std::string_view group = text.substr(0, end);
        if (end == std::string_view::npos) {
            if (group.find('.') != std::string_view::npos) {
                if (!isIpv4(group)) {
                    return false;
                }
                groups += 2;
            } else if (isHexGroup(group)) {
                ++groups;
            } else {
                return false;
            }
            break;
        }
        if (!isHexGroup(group)) {
            return false;
        }
        ++groups;
        text.remove_prefix(end + 1);
        if (text.starts_with(":")) {
            if (compressed) {
                return false;
            }
            compressed = true;
            text.remove_prefix(1);
            if (text.empty()) {
                break;
            }
        } else if (text.empty()) {
            return false;
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

// An interface's name or number after the "%" of a link-local address.
bool isZone(std::string_view zone)
{
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
        return isAlphanumeric(c) || c == '.' || c == '-' || c == '_';
    });
}

// Labels of letters, digits, hyphens and underscores (hosts files and Windows networks give
// instruments names like "DSO_1", and the resolver takes them), 1 to 63 characters, no hyphen
// at either end; 253 in all. A name of digits and dots only is an address or nothing.
bool isHostName(std::string_view name)
{
    if (name.empty() || name.size() > 253 ||
        std::all_of(name.begin(), name.end(), [](char c) { return isDigit(c) || c == '.'; })) {
        return false;
    }
    for (;;) {
        const std::size_t end = name.find('.');
        const std::string_view label = name.substr(0, end);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(),
                         [](char c) { return isAlphanumeric(c) || c == '-' || c == '_'; })) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        name.remove_prefix(end + 1);
    }
}

} // namespace

std::optional<LanHost> parseLanHost(std::string_view part)
{
    if (part.starts_with("[")) {
        if (part.size() < 2 || !part.ends_with("]")) {
            return std::nullopt;
        }
        const std::string_view literal = part.substr(1, part.size() - 2);
        const std::size_t zoneAt = literal.find('%');
        if (!isIpv6(literal.substr(0, zoneAt)) ||
            (zoneAt != std::string_view::npos && !isZone(literal.substr(zoneAt + 1)))) {
            return std::nullopt;
        }
        return LanHost{TcpipAddress::Host::Ipv6, literal};
    }
    if (isIpv4(part)) {
        return LanHost{TcpipAddress::Host::Ipv4, part};
    }
    if (isHostName(part)) {
        return LanHost{TcpipAddress::Host::Name, part};
    }
    return std::nullopt;
}
