// Which client addresses may connect: networks in CIDR form ("192.168.10.0/24", "::1/128",
// "10.1.2.3"); loopback only when none are named. An IPv4 client seen on an IPv6 socket
// (::ffff:a.b.c.d) is matched as the IPv4 address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace serve {

class ClientFilter {
  public:
    // Loopback only (127.0.0.0/8 and ::1).
    ClientFilter();

    // None, with `error` naming the entry, when one is no network.
    static std::optional<ClientFilter> fromNetworks(const std::vector<std::string>& networks,
                                                    std::string& error);

    bool allows(const sockaddr* peer, socklen_t length) const;

  private:
    struct Network {
        int family = 0;              // AF_INET or AF_INET6
        unsigned char address[16]{}; // network order
        unsigned prefixBits = 0;
    };
    std::vector<Network> m_networks;
};

// "192.168.1.20:53112", "[fe80::1]:4880": a peer as the log shows it.
std::string peerText(const sockaddr* peer, socklen_t length);

} // namespace serve
