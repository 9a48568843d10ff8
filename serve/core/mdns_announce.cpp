/*
 * Publishes each served instrument over mDNS through the Avahi daemon, once per protocol. start()
 * works out the interfaces to announce on, builds the service list and starts Avahi's threaded
 * poll; from then on the callbacks do the work. The client callback creates the entry group and
 * fills it when the daemon runs, and the group callback reports success or renames the services
 * after a collision. Both reach the shared State through the userdata pointer, so it must stay at
 * one address until the thread has stopped.
 */
#include "mdns_announce.h"

#include "avahi_client_api.h"
#include "serve_log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace serve {

namespace avahi = tcpip::avahi;

// Touched by Avahi's own thread, in its callbacks, and by the constructor before that thread
// runs and the destructor after it stopped: no lock of ours, but for `announced`.
struct MdnsAnnouncement::State {
    // Guards announced alone, which Avahi's thread sets and waitUntilAnnounced reads from the
    // caller's thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool announced = false;
    const avahi::PublishApi* api = nullptr;
    avahi::ThreadedPoll* poll = nullptr;
    avahi::Client* client = nullptr;
    avahi::EntryGroup* group = nullptr;
    // Names in this list change after a collision, so it holds what is announced now and not what
    // start() first chose.
    std::vector<Service> services;
    std::vector<Scope> scopes;
    // Whether the group has been filled since it was made or last reset by clientChanged; keeps a
    // repeated running state from adding the services twice.
    bool added = false;
};

namespace {

using State = MdnsAnnouncement::State;

// Adds every service on every scope: two instruments under two protocols on two interfaces make
// eight entries. An entry that fails is logged and the others still go out.
void addServices(State& state)
{
    const avahi::PublishApi& api = *state.api;
    for (const MdnsAnnouncement::Service& service : state.services) {
        for (const MdnsAnnouncement::Scope& scope : state.scopes) {
            // The null domain and host leave both to the daemon's defaults. The last argument ends
            // the variable list of TXT strings; the cast makes sure a pointer is passed there.
            const int added = api.entryGroupAddService(
                state.group, scope.interfaceIndex, scope.protocol, 0, service.name.c_str(),
                service.type.c_str(), nullptr, nullptr, service.port, service.txt.c_str(),
                static_cast<const char*>(nullptr));
            if (added < 0) {
                logLine("mDNS: " + service.name + " not announced (Avahi error " +
                        std::to_string(added) + ")");
            }
        }
    }
    // Commit only hands the entries over. Success is reported later, through groupChanged.
    if (api.entryGroupCommit(state.group) < 0) {
        logLine("mDNS: the announcement was not taken by the Avahi daemon");
    }
    state.added = true;
}

// Handles the outcome of a commit, in Avahi's thread or inside a call into Avahi.
void groupChanged(avahi::EntryGroup* group, int groupState, void* userdata)
{
    State& state = *static_cast<State*>(userdata);
    if (groupState == avahi::kGroupEstablished) {
        logLine("mDNS: " + std::to_string(state.services.size()) + " services announced");
        std::lock_guard lock(state.mutex);
        state.announced = true;
        state.changed.notify_all();
    } else if (groupState == avahi::kGroupCollision) {
        // Another host announces the same names: every one of ours takes its next alternative
        // ("hislip0 on bench #2") and is announced again.
        for (MdnsAnnouncement::Service& service : state.services) {
            char* other = state.api->alternativeServiceName(service.name.c_str());
            if (other != nullptr) {
                // Copied before the free, as the returned string belongs to the caller and must go
                // back through Avahi's own free.
                service.name = other;
                state.api->free(other);
            }
        }
        logLine("mDNS: the names are taken on the network; announcing as \"" +
                (state.services.empty() ? std::string() : state.services.front().name) +
                "\" and alike");
        // The group is emptied first, or the new names would be added beside the old ones.
        state.api->entryGroupReset(group);
        addServices(state);
    } else if (groupState == avahi::kGroupFailure) {
        logLine("mDNS: the Avahi daemon failed the announcement");
    }
}

// Uses the client passed in rather than state.client, which start() sets only later: the first
// call may come while clientNew is still running.
void clientChanged(avahi::Client* client, int clientState, void* userdata)
{
    State& state = *static_cast<State*>(userdata);
    if (clientState == avahi::kClientRunning) {
        // The group is made once and used again after a reset, so a daemon that re-registers its
        // host does not lead to a second group.
        if (state.group == nullptr) {
            state.group = state.api->entryGroupNew(client, groupChanged, &state);
        }
        if (state.group != nullptr && !state.added) {
            addServices(state);
        }
    } else if (clientState == avahi::kClientCollision || clientState == avahi::kClientRegistering) {
        // The daemon renames the host and registers again; ours follow once it runs.
        if (state.group != nullptr) {
            state.api->entryGroupReset(state.group);
            // Lets the next running state fill the group again.
            state.added = false;
        }
    } else if (clientState == avahi::kClientFailure) {
        logLine("mDNS: lost the Avahi daemon; the instruments are no longer announced");
    }
}

// "bench2.lab" gives "bench2". One byte of the buffer is held back, so the name ends in a NUL even
// if it was cut.
std::string hostLabel()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "benchtalk-serve";
    }
    std::string label = name;
    return label.substr(0, label.find('.'));
}

// mDNS names are DNS labels: at most 63 bytes.
std::string serviceName(const std::string& device, const std::string& host)
{
    std::string name = device + " on " + host;
    // The device comes first in the name, so the cut falls on the host part and names of different
    // instruments stay distinct.
    if (name.size() > 63) {
        name.resize(63);
    }
    return name;
}

} // namespace

// Turns the listen addresses into interface and protocol pairs, so that nothing is announced where
// no client could connect. An address that is not numeric, or that no interface holds, adds no
// scope.
std::vector<MdnsAnnouncement::Scope> MdnsAnnouncement::scopesOf(const ServeSettings& settings)
{
    std::vector<Scope> scopes;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        interfaces = nullptr;
    }
    for (const ListenAddress& listen : settings.listen) {
        unsigned char address[16] = {};
        const bool v4 = inet_pton(AF_INET, listen.host.c_str(), address) == 1;
        if (!v4 && inet_pton(AF_INET6, listen.host.c_str(), address) != 1) {
            continue;
        }
        const std::size_t length = v4 ? 4 : 16;
        const bool wildcard =
            std::all_of(address, address + length, [](unsigned char b) { return b == 0; });
        if (wildcard) {
            scopes.push_back({avahi::kAnyInterface, v4 ? avahi::kIpv4 : avahi::kAnyProtocol});
            continue;
        }
        for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 ||
                entry->ifa_addr->sa_family != (v4 ? AF_INET : AF_INET6)) {
                continue;
            }
            const void* held =
                v4 ? static_cast<const void*>(
                         &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                   : static_cast<const void*>(
                         &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
            if (std::memcmp(held, address, length) == 0) {
                const int index = static_cast<int>(::if_nametoindex(entry->ifa_name));
                // if_nametoindex gives 0 when the interface has gone since the list was taken.
                if (index > 0) {
                    scopes.push_back({index, v4 ? avahi::kIpv4 : avahi::kIpv6});
                }
                break;
            }
        }
    }
    if (interfaces != nullptr) {
        ::freeifaddrs(interfaces);
    }
    // Every interface covers all the others of its protocol.
    for (const Scope& scope : std::vector<Scope>(scopes)) {
        if (scope.interfaceIndex == avahi::kAnyInterface) {
            std::erase_if(scopes, [&](const Scope& other) {
                return other.interfaceIndex != avahi::kAnyInterface &&
                       (scope.protocol == avahi::kAnyProtocol || scope.protocol == other.protocol);
            });
        }
    }
    return scopes;
}

// None is an ordinary result: no Avahi library or daemon, nothing to serve, or loopback only. The
// catalog and settings are read only during this call; what the callbacks need is copied into
// State.
std::unique_ptr<MdnsAnnouncement>
MdnsAnnouncement::start(const InstrumentCatalog& catalog, const ServeSettings& settings,
                        const std::vector<AnnouncedProtocol>& protocols)
{
    const avahi::PublishApi* api = avahi::publishApi();
    if (api == nullptr || catalog.instruments().empty() || protocols.empty()) {
        return nullptr;
    }
    // On the heap because Avahi keeps its address; moving the unique_ptr into the announcement
    // below leaves that address unchanged.
    auto state = std::make_unique<State>();
    state->api = api;
    state->scopes = scopesOf(settings);
    if (state->scopes.empty()) {
        return nullptr; // loopback only
    }
    const std::string host = hostLabel();
    for (const AnnouncedProtocol& protocol : protocols) {
        const char* type =
            protocol.kind == DeviceNameKind::Hislip ? "_hislip._tcp" : "_vxi-11._tcp";
        for (const ServedInstrument& instrument : catalog.instruments()) {
            const std::string device =
                InstrumentCatalog::deviceName(protocol.kind, instrument.number);
            // The TXT entry, such as "device=hislip0", carries the plain device name, which a
            // client can still read when the service name was cut or renamed.
            state->services.push_back(
                {serviceName(device, host), type, protocol.port, "device=" + device});
        }
    }
    state->poll = api->threadedPollNew();
    if (state->poll == nullptr) {
        return nullptr;
    }
    int error = 0;
    // Without a daemon on the system bus this fails at once: nothing announced, nothing said.
    // The callback may run within this call, before Avahi's thread starts.
    avahi::Client* client =
        api->clientNew(api->threadedPollGet(state->poll), 0, clientChanged, state.get(), &error);
    if (client == nullptr) {
        api->threadedPollFree(state->poll);
        return nullptr;
    }
    if (api->threadedPollStart(state->poll) < 0) {
        // The client uses the poll object, so it is freed first, here as in the destructor.
        api->clientFree(client);
        api->threadedPollFree(state->poll);
        return nullptr;
    }
    std::unique_ptr<MdnsAnnouncement> announcement(new MdnsAnnouncement);
    state->client = client;
    announcement->m_state = std::move(state);
    return announcement;
}

// False when the time runs out first. The flag is never cleared, so true means the services were
// announced at some time, not that they still are.
bool MdnsAnnouncement::waitUntilAnnounced(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, wait, [this] { return m_state->announced; });
}

MdnsAnnouncement::~MdnsAnnouncement()
{
    if (m_state == nullptr) {
        return;
    }
    const avahi::PublishApi& api = *m_state->api;
    // Stopped before anything is freed: once this returns no callback is running, so the client
    // and then State can go. It waits for Avahi's thread and so must not be reached from a
    // callback.
    api.threadedPollStop(m_state->poll);
    api.clientFree(m_state->client); // its entry group with it: the services are withdrawn
    api.threadedPollFree(m_state->poll);
}

} // namespace serve
