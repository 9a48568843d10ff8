#include "baseline_backend.h"

#include "library_server.h"
#include "visa_entry_points.h"

#include <dlfcn.h>

#include <optional>

namespace {

using Backend = VisaEntryPoints<libraryServer>;

template <typename Function> bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

std::optional<BackendCalls> loadBaseline()
{
    // Its own symbols first, so nothing of the backend linked in stands in for them.
    void* library = dlopen(kBaselineLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (library == nullptr) {
        return std::nullopt;
    }
    BackendCalls calls{};
    if (!resolve(library, "viOpenDefaultRM", calls.openDefaultRM) ||
        !resolve(library, "viOpen", calls.open) || !resolve(library, "viClose", calls.close) ||
        !resolve(library, "viSetAttribute", calls.setAttribute) ||
        !resolve(library, "viWrite", calls.write) || !resolve(library, "viRead", calls.read) ||
        !resolve(library, "viEnableEvent", calls.enableEvent) ||
        !resolve(library, "viWaitOnEvent", calls.waitOnEvent) ||
        !resolve(library, "viReadSTB", calls.readSTB)) {
        return std::nullopt;
    }
    return calls; // kept loaded for the process's life
}

} // namespace

const BackendCalls& linkedBackend()
{
    static const BackendCalls calls{
        Backend::viOpenDefaultRM, Backend::viOpen,        Backend::viClose,
        Backend::viSetAttribute,  Backend::viWrite,       Backend::viRead,
        Backend::viEnableEvent,   Backend::viWaitOnEvent, Backend::viReadSTB};
    return calls;
}

const BackendCalls* baselineBackend()
{
    static const std::optional<BackendCalls> calls = loadBaseline();
    return calls ? &*calls : nullptr;
}
