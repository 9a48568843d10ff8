/*
 * Files links under their ids as weak references, so that a call on another connection can reach a
 * link without keeping it alive, and turns a socket's peer into the address text that entries are
 * matched by. One mutex guards both the map and the id counter.
 */
#include "link_registry.h"

#include "device_link.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace serve::vxi11srv {

std::uint32_t LinkRegistry::nextId()
{
    const std::lock_guard lock(m_mutex);
    return m_next++;
}

void LinkRegistry::add(const std::shared_ptr<DeviceLink>& link, std::string clientHost)
{
    const std::lock_guard lock(m_mutex);
    m_links[link->id()] = Entry{link, std::move(clientHost)};
}

void LinkRegistry::remove(std::uint32_t id)
{
    const std::lock_guard lock(m_mutex);
    m_links.erase(id);
}

bool LinkRegistry::abort(std::uint32_t id, const std::string& clientHost)
{
    std::shared_ptr<DeviceLink> link;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_links.find(id);
        if (found == m_links.end() || found->second.clientHost != clientHost) {
            return false;
        }
        // The strong reference keeps the link alive through abort() even if its owner lets go of
        // it meanwhile.
        link = found->second.link.lock();
    }
    if (!link) {
        return false;
    }
    // Called with m_mutex released, so an abort that takes long does not hold up add(), remove()
    // or nextId().
    link->abort();
    return true;
}

std::string peerHostOf(int descriptor)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
        return text;
    }
    return {};
}

} // namespace serve::vxi11srv
