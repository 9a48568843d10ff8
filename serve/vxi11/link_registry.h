// Every live link of the server by its id, for the abort channel, which names a link but comes
// on a connection of its own. Ids are never reused while the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace serve::vxi11srv {

class DeviceLink;

class LinkRegistry {
  public:
    std::uint32_t nextId();
    // `clientHost`: the address of the client that made it; only a client from there may
    // abort its calls.
    void add(const std::shared_ptr<DeviceLink>& link, std::string clientHost);
    void remove(std::uint32_t id);
    // False where no link of that id was made from `clientHost`.
    bool abort(std::uint32_t id, const std::string& clientHost);

  private:
    struct Entry {
        std::weak_ptr<DeviceLink> link;
        std::string clientHost;
    };
    std::mutex m_mutex;
    std::map<std::uint32_t, Entry> m_links;
    std::uint32_t m_next = 1;
};

// The numeric address of a connection's peer ("127.0.0.1", "::1"; an IPv4 client on an IPv6
// socket as IPv4), or "" when it has none.
std::string peerHostOf(int descriptor);

} // namespace serve::vxi11srv
