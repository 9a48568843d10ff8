// The few calls of Avahi's client library that browsing for services, and announcing them,
// need, loaded at run time (libavahi-client.so.3, libavahi-common.so.3), so neither the VISA
// library nor the server needs Avahi to load, and each does nothing by mDNS where it is
// missing. Declared from Avahi's documented C API.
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
struct ThreadedPoll;
struct EntryGroup;

using IfIndex = int;
using Protocol = int;
inline constexpr IfIndex kAnyInterface = -1;
inline constexpr Protocol kIpv4 = 0;
inline constexpr Protocol kIpv6 = 1;
inline constexpr Protocol kAnyProtocol = -1;

// AvahiBrowserEvent and AvahiResolverEvent.
inline constexpr int kBrowserNew = 0;
inline constexpr int kBrowserAllForNow = 3;
inline constexpr int kBrowserFailure = 4;
inline constexpr int kResolverFound = 0;

// AvahiClientState and AvahiEntryGroupState.
inline constexpr int kClientRegistering = 1;
inline constexpr int kClientRunning = 2;
inline constexpr int kClientCollision = 3;
inline constexpr int kClientFailure = 100;
inline constexpr int kGroupEstablished = 2;
inline constexpr int kGroupCollision = 3;
inline constexpr int kGroupFailure = 4;

inline constexpr std::size_t kAddressTextSize = 40; // AVAHI_ADDRESS_STR_MAX

using ClientCallback = void (*)(Client*, int state, void* userdata);
using BrowserCallback = void (*)(ServiceBrowser*, IfIndex, Protocol, int event, const char* name,
                                 const char* type, const char* domain, unsigned flags,
                                 void* userdata);
using ResolverCallback = void (*)(ServiceResolver*, IfIndex, Protocol, int event, const char* name,
                                  const char* type, const char* domain, const char* hostName,
                                  const Address* address, std::uint16_t port, StringList* txt,
                                  unsigned flags, void* userdata);

using EntryGroupCallback = void (*)(EntryGroup*, int state, void* userdata);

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
    // A TXT record's "key=value" entry, for the key.
    StringList* (*stringListFind)(StringList*, const char* key);
    int (*stringListGetPair)(StringList*, char** key, char** value, std::size_t* size);
    void (*free)(void*);
};

// Announcing services, with the event loop on a thread of Avahi's own.
struct PublishApi {
    ThreadedPoll* (*threadedPollNew)();
    void (*threadedPollFree)(ThreadedPoll*);
    const Poll* (*threadedPollGet)(ThreadedPoll*);
    int (*threadedPollStart)(ThreadedPoll*);
    int (*threadedPollStop)(ThreadedPoll*);
    void (*threadedPollLock)(ThreadedPoll*);
    void (*threadedPollUnlock)(ThreadedPoll*);
    Client* (*clientNew)(const Poll*, int flags, ClientCallback, void* userdata, int* error);
    void (*clientFree)(Client*);
    EntryGroup* (*entryGroupNew)(Client*, EntryGroupCallback, void* userdata);
    int (*entryGroupFree)(EntryGroup*);
    int (*entryGroupReset)(EntryGroup*);
    int (*entryGroupCommit)(EntryGroup*);
    // TXT strings follow the port, ended by a null pointer.
    int (*entryGroupAddService)(EntryGroup*, IfIndex, Protocol, unsigned flags, const char* name,
                                const char* type, const char* domain, const char* host,
                                std::uint16_t port, ...);
    char* (*alternativeServiceName)(const char* name); // freed with `free`
    void (*free)(void*);
};

// Loaded once, and kept; none where Avahi's libraries are missing or lack a call.
const ClientApi* clientApi();
const PublishApi* publishApi();

} // namespace tcpip::avahi
