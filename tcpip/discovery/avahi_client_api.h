// The few calls of Avahi's client library that browsing for services needs, loaded at run time
// (libavahi-client.so.3, libavahi-common.so.3), so the VISA library needs no Avahi to load and
// finds nothing by mDNS where it is missing. Declared from Avahi's documented C API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tcpip::avahi {

// Avahi's handles, never looked into.
struct Client;
struct SimplePoll;
struct Poll;
struct ServiceBrowser;
struct ServiceResolver;
struct Address;
struct StringList;

using IfIndex = int;
using Protocol = int;
inline constexpr IfIndex kAnyInterface = -1;
inline constexpr Protocol kIpv4 = 0;

// AvahiBrowserEvent and AvahiResolverEvent.
inline constexpr int kBrowserNew = 0;
inline constexpr int kBrowserAllForNow = 3;
inline constexpr int kBrowserFailure = 4;
inline constexpr int kResolverFound = 0;

inline constexpr std::size_t kAddressTextSize = 40; // AVAHI_ADDRESS_STR_MAX

using ClientCallback = void (*)(Client*, int state, void* userdata);
using BrowserCallback = void (*)(ServiceBrowser*, IfIndex, Protocol, int event, const char* name,
                                 const char* type, const char* domain, unsigned flags,
                                 void* userdata);
using ResolverCallback = void (*)(ServiceResolver*, IfIndex, Protocol, int event, const char* name,
                                  const char* type, const char* domain, const char* hostName,
                                  const Address* address, std::uint16_t port, StringList* txt,
                                  unsigned flags, void* userdata);

struct ClientApi {
    SimplePoll* (*simplePollNew)();
    void (*simplePollFree)(SimplePoll*);
    const Poll* (*simplePollGet)(SimplePoll*);
    int (*simplePollIterate)(SimplePoll*, int sleepMilliseconds);
    char* (*addressText)(char* text, std::size_t length, const Address*);
    Client* (*clientNew)(const Poll*, int flags, ClientCallback, void* userdata, int* error);
    void (*clientFree)(Client*);
    ServiceBrowser* (*serviceBrowserNew)(Client*, IfIndex, Protocol, const char* type,
                                         const char* domain, int flags, BrowserCallback,
                                         void* userdata);
    ServiceResolver* (*serviceResolverNew)(Client*, IfIndex, Protocol, const char* name,
                                           const char* type, const char* domain,
                                           Protocol addressProtocol, int flags, ResolverCallback,
                                           void* userdata);
    int (*serviceResolverFree)(ServiceResolver*);
};

// Loaded once, and kept; none where Avahi's libraries are missing or lack a call.
const ClientApi* clientApi();

} // namespace tcpip::avahi
