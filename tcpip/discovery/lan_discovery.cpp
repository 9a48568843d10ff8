/*
 * Gathers resource names from a VXI-11 broadcast and from mDNS, then merges them with the
 * configured ones into one list without duplicates. The broadcast runs on a thread of its own
 * while browsing keeps the calling thread. Services that map to no resource name are dropped
 * before the merge.
 */
#include "lan_discovery.h"

#include "mdns_services.h"
#include "resource_names.h"
#include "vxi11_broadcast.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>
#include <tuple>

namespace tcpip {

namespace {

// Numeric order for IPv4 hosts (10.0.0.9 before 10.0.0.10), names after them.
std::tuple<bool, std::uint32_t, std::string> orderOf(const std::string& name)
{
    const ParsedResourceName parsed = parseResourceName(name);
    const auto* address = std::get_if<TcpipAddress>(&parsed.address);
    in_addr ipv4{};
    if (address != nullptr && address->hostKind == TcpipAddress::Host::Ipv4 &&
        inet_pton(AF_INET, address->host.c_str(), &ipv4) == 1) {
        return {false, ntohl(ipv4.s_addr), canonicalResourceName(name)};
    }
    return {true, 0, canonicalResourceName(name)};
}

} // namespace

std::vector<std::string> mergeLanResources(const std::vector<std::string>& configured,
                                           std::vector<std::string> found)
{
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return orderOf(a) < orderOf(b); });
    std::vector<std::string> listed;
    const auto add = [&listed](const std::string& name) {
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const std::string& other) { return sameResource(name, other); })) {
            listed.push_back(name);
        }
    };
    // Configured names go in first, so where a search finds the same resource again, the user's
    // spelling and place are kept.
    std::for_each(configured.begin(), configured.end(), add);
    std::for_each(found.begin(), found.end(), add);
    return listed;
}

std::vector<std::string> findLanResources(const LanSearchSettings& settings)
{
    // Both searches at once, each bounded by the wait, so the whole takes one wait.
    std::future<std::vector<std::string>> broadcast;
    if (settings.broadcast) {
        broadcast = std::async(std::launch::async, broadcastForVxi11Hosts, settings.wait);
    }
    std::vector<std::string> found;
    if (settings.mdns) {
        for (const MdnsService& service : browseInstrumentServices(settings.wait)) {
            if (std::optional<std::string> name = resourceNameOf(service)) {
                found.push_back(std::move(*name));
            }
        }
    }
    // The future is valid only if the broadcast was started; get() waits for its thread to finish.
    if (broadcast.valid()) {
        std::vector<std::string> hosts = broadcast.get();
        found.insert(found.end(), hosts.begin(), hosts.end());
    }
    return mergeLanResources(settings.configured, std::move(found));
}

} // namespace tcpip
