#include "baseline_backend.h"

#include "library_server.h"
#include "visa_entry_points.h"

#include <dlfcn.h>

#include <optional>

namespace {

using Backend = VisaEntryPoints<libraryServer>;

// What the benchmarks call: a previous main's library that lacks one is not measured.
bool hasWhatTheBenchmarksCall(const BackendCalls& calls)
{
    return calls.viOpenDefaultRM && calls.viOpen && calls.viClose && calls.viSetAttribute &&
           calls.viWrite && calls.viRead && calls.viEnableEvent && calls.viWaitOnEvent &&
           calls.viReadSTB;
}

std::optional<BackendCalls> loadBaseline()
{
    // Its own symbols first, so nothing of the backend linked in stands in for them.
    void* library = dlopen(kBaselineLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (library == nullptr) {
        return std::nullopt;
    }
    BackendCalls calls;
#define BENCHTALK_RESOLVE(context, name, ...)                                                      \
    calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(library, #name));
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_RESOLVE, BENCHTALK_RESOLVE, )
#undef BENCHTALK_RESOLVE
    if (!hasWhatTheBenchmarksCall(calls)) {
        return std::nullopt;
    }
    return calls; // kept loaded for the process's life
}

} // namespace

const BackendCalls& linkedBackend()
{
#define BENCHTALK_LINKED(context, name, ...) .name = Backend::name,
    static const BackendCalls calls{
        BENCHTALK_VISA_OPERATIONS(BENCHTALK_LINKED, BENCHTALK_LINKED, )};
#undef BENCHTALK_LINKED
    return calls;
}

const BackendCalls* baselineBackend()
{
    static const std::optional<BackendCalls> calls = loadBaseline();
    return calls ? &*calls : nullptr;
}
