#include "avahi_client_api.h"

#include <dlfcn.h>

namespace tcpip::avahi {

namespace {

template <typename Function> bool load(void* library, const char* name, Function& into)
{
    void* found = dlsym(library, name);
    into = reinterpret_cast<Function>(found);
    return found != nullptr;
}

// Never unloaded: D-Bus, under Avahi, keeps state that outlives a client.
ClientApi* loadApi()
{
    void* common = dlopen("libavahi-common.so.3", RTLD_NOW | RTLD_LOCAL);
    void* client =
        common != nullptr ? dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (client == nullptr) {
        return nullptr;
    }
    static ClientApi api{};
    const bool complete = load(common, "avahi_simple_poll_new", api.simplePollNew) &&
                          load(common, "avahi_simple_poll_free", api.simplePollFree) &&
                          load(common, "avahi_simple_poll_get", api.simplePollGet) &&
                          load(common, "avahi_simple_poll_iterate", api.simplePollIterate) &&
                          load(common, "avahi_address_snprint", api.addressText) &&
                          load(client, "avahi_client_new", api.clientNew) &&
                          load(client, "avahi_client_free", api.clientFree) &&
                          load(client, "avahi_service_browser_new", api.serviceBrowserNew) &&
                          load(client, "avahi_service_resolver_new", api.serviceResolverNew) &&
                          load(client, "avahi_service_resolver_free", api.serviceResolverFree);
    return complete ? &api : nullptr;
}

} // namespace

const ClientApi* clientApi()
{
    static const ClientApi* const api = loadApi();
    return api;
}

} // namespace tcpip::avahi
