// Browsing through the Avahi daemon over D-Bus: one client per search, on the searching
// thread, ended with the search.
#include "avahi_client_api.h"
#include "mdns_services.h"

#include <memory>

namespace tcpip {

namespace {

using Clock = std::chrono::steady_clock;

struct Browse {
    explicit Browse(const avahi::ClientApi& calls) : api(calls) {}
    const avahi::ClientApi& api;
    avahi::Client* client = nullptr;
    std::vector<MdnsService> found;
    int resolving = 0;
    int browsersDone = 0;
};

// The TXT record's "device" value, or empty.
std::string deviceOf(const avahi::ClientApi& api, avahi::StringList* txt)
{
    avahi::StringList* entry = txt != nullptr ? api.stringListFind(txt, "device") : nullptr;
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (entry == nullptr || api.stringListGetPair(entry, &key, &value, &size) != 0) {
        return {};
    }
    std::string device = value != nullptr ? std::string(value, size) : std::string();
    api.free(key);
    api.free(value);
    return device;
}

void resolved(avahi::ServiceResolver* resolver, avahi::IfIndex, avahi::Protocol, int event,
              const char*, const char* type, const char*, const char*,
              const avahi::Address* address, std::uint16_t port, avahi::StringList* txt, unsigned,
              void* userdata)
{
    auto& browse = *static_cast<Browse*>(userdata);
    if (event == avahi::kResolverFound && address != nullptr && type != nullptr) {
        char text[avahi::kAddressTextSize] = {};
        if (browse.api.addressText(text, sizeof text, address) != nullptr) {
            browse.found.push_back({type, text, port, deviceOf(browse.api, txt)});
        }
    }
    --browse.resolving;
    browse.api.serviceResolverFree(resolver);
}

void browsed(avahi::ServiceBrowser*, avahi::IfIndex interface, avahi::Protocol protocol, int event,
             const char* name, const char* type, const char* domain, unsigned, void* userdata)
{
    auto& browse = *static_cast<Browse*>(userdata);
    if (event == avahi::kBrowserNew) {
        if (browse.api.serviceResolverNew(browse.client, interface, protocol, name, type, domain,
                                          avahi::kIpv4, 0, resolved, &browse) != nullptr) {
            ++browse.resolving;
        }
    } else if (event == avahi::kBrowserAllForNow || event == avahi::kBrowserFailure) {
        ++browse.browsersDone;
    }
}

} // namespace

std::vector<MdnsService> browseInstrumentServices(std::chrono::milliseconds wait)
{
    const avahi::ClientApi* api = avahi::clientApi();
    if (api == nullptr || wait <= std::chrono::milliseconds::zero()) {
        return {};
    }
    const Clock::time_point deadline = Clock::now() + wait;
    const std::unique_ptr<avahi::SimplePoll, void (*)(avahi::SimplePoll*)> poll(
        api->simplePollNew(), api->simplePollFree);
    if (poll == nullptr) {
        return {};
    }
    Browse browse(*api);
    int error = 0;
    // Without a daemon on the system bus this fails at once: no search, no wait.
    browse.client = api->clientNew(api->simplePollGet(poll.get()), 0, nullptr, nullptr, &error);
    if (browse.client == nullptr) {
        return {};
    }
    int browsers = 0;
    // Addresses as IPv4: a link-local IPv6 address needs its zone, which no name keeps well.
    for (const std::string& type : instrumentServiceTypes()) {
        if (api->serviceBrowserNew(browse.client, avahi::kAnyInterface, avahi::kIpv4, type.c_str(),
                                   nullptr, 0, browsed, &browse) != nullptr) {
            ++browsers;
        }
    }
    // Done when every browser has told all it knows and every answer is resolved, at the
    // latest at the deadline.
    while (browse.browsersDone < browsers || browse.resolving > 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || api->simplePollIterate(poll.get(), static_cast<int>(left)) != 0) {
            break;
        }
    }
    api->clientFree(browse.client); // its browsers and the resolvers still under way with it
    return std::move(browse.found);
}

} // namespace tcpip
