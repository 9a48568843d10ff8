/*
 * Opens Avahi's two shared libraries and fills two tables of function pointers, one for browsing
 * and one for announcing. Both tables draw on the same pair of library handles, opened by
 * whichever is asked for first. Each accessor runs its loader once and keeps the outcome, a null
 * pointer included, so libraries installed later go unnoticed until the process restarts. A table
 * is handed out only when every lookup for it succeeded, so a caller tests one pointer and not
 * each call.
 */
#include "avahi_client_api.h"

#include <dlfcn.h>

namespace tcpip::avahi {

namespace {

// The cast gives dlsym's untyped address the type of the field it fills. Nothing checks that the
// two agree, so a field's declaration must match the C function exactly. A failed lookup writes
// null into the field.
template <typename Function> bool load(void* library, const char* name, Function& into)
{
    void* found = dlsym(library, name);
    into = reinterpret_cast<Function>(found);
    return found != nullptr;
}

struct Libraries {
    void* common = nullptr;
    void* client = nullptr;
};

// Never unloaded: D-Bus, under Avahi, keeps state that outlives a client.
const Libraries& libraries()
{
    static const Libraries loaded = [] {
        Libraries opened;
        opened.common = dlopen("libavahi-common.so.3", RTLD_NOW | RTLD_LOCAL);
        if (opened.common != nullptr) {
            // Tried only once the common library is open, so a non-null client handle implies
            // both, and the loaders need test no other.
            opened.client = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
        }
        return opened;
    }();
    return loaded;
}

ClientApi* loadApi()
{
    void* common = libraries().common;
    void* client = libraries().client;
    if (client == nullptr) {
        return nullptr;
    }
    static ClientApi api{};
    // The chain stops at the first name not found and leaves the later fields null; such a partly
    // filled table stays behind in the static and is not returned.
    const bool complete = load(common, "avahi_simple_poll_new", api.simplePollNew) &&
                          load(common, "avahi_simple_poll_free", api.simplePollFree) &&
                          load(common, "avahi_simple_poll_get", api.simplePollGet) &&
                          load(common, "avahi_simple_poll_iterate", api.simplePollIterate) &&
                          load(common, "avahi_address_snprint", api.addressText) &&
                          load(client, "avahi_client_new", api.clientNew) &&
                          load(client, "avahi_client_free", api.clientFree) &&
                          load(client, "avahi_service_browser_new", api.serviceBrowserNew) &&
                          load(client, "avahi_service_resolver_new", api.serviceResolverNew) &&
                          load(client, "avahi_service_resolver_free", api.serviceResolverFree) &&
                          load(common, "avahi_string_list_find", api.stringListFind) &&
                          load(common, "avahi_string_list_get_pair", api.stringListGetPair) &&
                          load(common, "avahi_free", api.free);
    return complete ? &api : nullptr;
}

PublishApi* loadPublishApi()
{
    void* common = libraries().common;
    void* client = libraries().client;
    if (client == nullptr) {
        return nullptr;
    }
    static PublishApi api{};
    // Judged apart from the browsing table: a library without one of these calls can still serve
    // browsing.
    const bool complete =
        load(common, "avahi_threaded_poll_new", api.threadedPollNew) &&
        load(common, "avahi_threaded_poll_free", api.threadedPollFree) &&
        load(common, "avahi_threaded_poll_get", api.threadedPollGet) &&
        load(common, "avahi_threaded_poll_start", api.threadedPollStart) &&
        load(common, "avahi_threaded_poll_stop", api.threadedPollStop) &&
        load(common, "avahi_threaded_poll_lock", api.threadedPollLock) &&
        load(common, "avahi_threaded_poll_unlock", api.threadedPollUnlock) &&
        load(common, "avahi_alternative_service_name", api.alternativeServiceName) &&
        load(common, "avahi_free", api.free) && load(client, "avahi_client_new", api.clientNew) &&
        load(client, "avahi_client_free", api.clientFree) &&
        load(client, "avahi_entry_group_new", api.entryGroupNew) &&
        load(client, "avahi_entry_group_free", api.entryGroupFree) &&
        load(client, "avahi_entry_group_reset", api.entryGroupReset) &&
        load(client, "avahi_entry_group_commit", api.entryGroupCommit) &&
        load(client, "avahi_entry_group_add_service", api.entryGroupAddService);
    return complete ? &api : nullptr;
}

} // namespace

const ClientApi* clientApi()
{
    // Initialising a function's static is thread-safe, so callers arriving together wait for one
    // load and get the same pointer.
    static const ClientApi* const api = loadApi();
    return api;
}

const PublishApi* publishApi()
{
    static const PublishApi* const api = loadPublishApi();
    return api;
}

} // namespace tcpip::avahi
