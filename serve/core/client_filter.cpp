/*
 * Decides whether a peer may connect and spells its address for the log. The text entries are
 * parsed once into family, sixteen address bytes and a prefix length; each peer is then reduced to
 * the same shape and compared bit by bit with the stored networks. IPv4 addresses sit in the first
 * four bytes, in network order. IPv4-mapped IPv6 addresses are turned into plain IPv4 on both
 * sides, so the two forms meet in one comparison.
 */
#include "client_filter.h"

#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace serve {
namespace {

// Ten zero bytes and two 0xff bytes are the first 96 bits of a mapped address; the IPv4 address is
// in the four bytes after them.
constexpr unsigned char v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(const unsigned char* address16)
{
    return std::memcmp(address16, v4MappedPrefix, sizeof v4MappedPrefix) == 0;
}

// The first `bits` bits of a and b agree.
bool samePrefix(const unsigned char* a, const unsigned char* b, unsigned bits)
{
    const unsigned whole = bits / 8;
    // With bits = 0 nothing is compared here and rest is 0 below, so a /0 network matches every
    // address of its family.
    if (std::memcmp(a, b, whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    // Must return before a[whole] is read: for 128 bits whole is 16, one past the end of the
    // address.
    if (rest == 0) {
        return true;
    }
    // For bits = 20, whole is 2 and rest is 4, so the mask is 0xf0 and the third byte counts only
    // by its upper half. Both sides are masked, so host bits left set in a network do no harm.
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// Digits only, with no sign or space. The limit of three characters keeps the value at 999 or
// less, so the sum cannot overflow before it is compared with the maximum.
std::optional<unsigned> prefixLength(std::string_view text, unsigned maximum)
{
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > maximum) {
        return std::nullopt;
    }
    return value;
}

} // namespace

ClientFilter::ClientFilter()
{
    Network v4;
    v4.family = AF_INET;
    v4.address[0] = 127;
    v4.prefixBits = 8;
    Network v6;
    v6.family = AF_INET6;
    v6.address[15] = 1;
    v6.prefixBits = 128;
    m_networks = {v4, v6};
}

std::optional<ClientFilter> ClientFilter::fromNetworks(const std::vector<std::string>& networks,
                                                       std::string& error)
{
    ClientFilter filter;
    if (networks.empty()) {
        return filter;
    }
    // Named networks replace the loopback defaults rather than add to them; loopback clients then
    // need an entry of their own.
    filter.m_networks.clear();
    for (const std::string& entry : networks) {
        const std::size_t slash = entry.find('/');
        // Without a slash, find gives npos and substr takes the whole entry; the prefix then stays
        // at the family's maximum, a single host.
        const std::string address = entry.substr(0, slash);
        Network network;
        unsigned maximum = 0;
        if (inet_pton(AF_INET, address.c_str(), network.address) == 1) {
            network.family = AF_INET;
            maximum = 32;
        } else if (inet_pton(AF_INET6, address.c_str(), network.address) == 1) {
            network.family = AF_INET6;
            maximum = 128;
        } else {
            error = "not a network: \"" + entry + "\" (an address, or address/prefix length)";
            return std::nullopt;
        }
        network.prefixBits = maximum;
        if (slash != std::string::npos) {
            const std::optional<unsigned> bits =
                prefixLength(std::string_view(entry).substr(slash + 1), maximum);
            if (!bits) {
                error = "not a prefix length in \"" + entry + "\" (0 to " +
                        std::to_string(maximum) + ")";
                return std::nullopt;
            }
            network.prefixBits = *bits;
        }
        // An IPv4 network written in IPv6's mapped form is the IPv4 network, as the clients it
        // names are matched as IPv4 addresses.
        if (network.family == AF_INET6 && network.prefixBits >= 96 && isV4Mapped(network.address)) {
            unsigned char v4[4];
            std::memcpy(v4, network.address + 12, 4);
            std::memset(network.address, 0, sizeof network.address);
            std::memcpy(network.address, v4, 4);
            network.family = AF_INET;
            network.prefixBits -= 96;
        }
        filter.m_networks.push_back(network);
    }
    return filter;
}

bool ClientFilter::allows(const sockaddr* peer, socklen_t length) const
{
    if (peer == nullptr) {
        return false;
    }
    int family = 0;
    unsigned char address[16]{};
    // The length is checked before the copy, so no more is read than the caller vouches for.
    // Copying into a local structure also avoids depending on the alignment of peer.
    if (peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, peer, sizeof v4);
        std::memcpy(address, &v4.sin_addr, 4);
        family = AF_INET;
    } else if (peer->sa_family == AF_INET6 &&
               length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, peer, sizeof v6);
        std::memcpy(address, &v6.sin6_addr, 16);
        family = AF_INET6;
        if (isV4Mapped(address)) {
            std::memmove(address, address + 12, 4);
            std::memset(address + 4, 0, 12);
            family = AF_INET;
        }
    } else {
        return false;
    }
    for (const Network& network : m_networks) {
        // The family is compared first, since the leading bytes of an IPv6 address could equal
        // those of an IPv4 network.
        if (network.family == family && samePrefix(network.address, address, network.prefixBits)) {
            return true;
        }
    }
    return false;
}

std::string peerText(const sockaddr* peer, socklen_t length)
{
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (peer != nullptr && peer->sa_family == AF_INET &&
        length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, peer, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (peer != nullptr && peer->sa_family == AF_INET6 &&
        length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, peer, sizeof v6);
        const std::string port = std::to_string(ntohs(v6.sin6_port));
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v6.sin6_addr);
        if (isV4Mapped(bytes)) {
            inet_ntop(AF_INET, bytes + 12, text, sizeof text);
            return std::string(text) + ":" + port;
        }
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        std::string address = text;
        char interface[IF_NAMESIZE] = {};
        // A link-local address means little without its interface, so the index is shown by name,
        // as in "[fe80::1%eth0]:4880". If the interface is gone the address is shown without it.
        if (v6.sin6_scope_id != 0 && if_indextoname(v6.sin6_scope_id, interface) != nullptr) {
            address += std::string("%") + interface;
        }
        return "[" + address + "]:" + port;
    }
    return "(unknown peer)";
}

} // namespace serve
