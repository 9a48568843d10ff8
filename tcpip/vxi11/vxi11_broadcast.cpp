/*
 * Finds VXI-11 hosts by sending one portmapper query to the broadcast address of each usable IPv4
 * interface, then collecting answers on the same UDP socket until the wait runs out. Each new
 * sender address becomes a resource name. With no interface to ask or no socket, the list comes
 * back empty, with no error reported.
 */
#include "vxi11_broadcast.h"

#include "portmapper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tcpip {

namespace {

// The broadcast address of each interface that is up and has one.
std::vector<sockaddr_in> broadcastAddresses()
{
    std::vector<sockaddr_in> addresses;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return addresses;
    }
    for (const ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
        // The flag is checked as well as the pointer, since on Linux the broadcast address shares
        // its storage with a point-to-point link's peer address.
        if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET ||
            (each->ifa_flags & IFF_BROADCAST) == 0 || (each->ifa_flags & IFF_UP) == 0 ||
            each->ifa_broadaddr == nullptr) {
            continue;
        }
        sockaddr_in target{};
        std::memcpy(&target, each->ifa_broadaddr, sizeof target);
        target.sin_port = htons(vxi11::kPortmapperPort);
        addresses.push_back(target);
    }
    ::freeifaddrs(interfaces);
    return addresses;
}

} // namespace

std::vector<std::string> broadcastForVxi11Hosts(std::chrono::milliseconds wait)
{
    std::vector<std::string> hosts;
    const std::vector<sockaddr_in> targets = broadcastAddresses();
    if (targets.empty()) {
        return hosts;
    }
    // Non-blocking, so that a recvfrom with nothing to read returns at once and cannot outlast the
    // deadline.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return hosts;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // One random id serves all the targets; answers are matched against it, which drops replies to
    // some other query.
    const auto xid = static_cast<std::uint32_t>(std::random_device{}());
    const std::string query = vxi11::corePortQuery(xid);
    for (const sockaddr_in& target : targets) {
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target);
    }
    const Deadline deadline(wait);
    std::vector<std::string> seen;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, deadline.pollTimeoutMs());
        // A poll that times out slightly before the deadline does not end the search: recvfrom
        // then finds nothing and the loop polls again.
        if (polled == 0 && deadline.expired()) {
            break;
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char answer[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(fd, answer, sizeof answer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0 || vxi11::corePortOfAnswer(answer, static_cast<std::size_t>(got), xid) == 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // A host reachable through two interfaces may answer twice from one address; only its
        // first answer is listed.
        if (std::find(seen.begin(), seen.end(), text) == seen.end()) {
            seen.emplace_back(text);
            hosts.push_back("TCPIP0::" + std::string(text) + "::inst0::INSTR");
        }
    }
    ::close(fd);
    return hosts;
}

} // namespace tcpip
