/*
 * Loads a VISA library at run time and fills a table of function pointers from it, all or nothing.
 * A caller gets an owning object only when every operation was found; its destructor unloads the
 * library, so no pointer from the table may be called after that.
 */
#include "visa_calls.h"

#include <dlfcn.h>

namespace serve {

ServedLibrary::ServedLibrary(void* handle, std::string fileName, const VisaCalls& calls)
    : m_handle(handle), m_fileName(std::move(fileName)), m_calls(calls)
{
}

ServedLibrary::~ServedLibrary()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
    }
}

std::unique_ptr<ServedLibrary> ServedLibrary::load(const std::string& path, std::string& error)
{
    // Local binding: the served library's symbols must not stand in for another library's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "cannot load " + path;
        return nullptr;
    }
    VisaCalls calls;
    // Gathers every absent name before giving up, so one error lists them all, as in "lacks
    // viLock, viUnlock".
    std::string missing;
#define BENCHTALK_SERVE_LOOKUP(context, name, ...)                                                 \
    calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(handle, #name));                     \
    if (calls.name == nullptr) {                                                                   \
        missing += missing.empty() ? #name : ", " #name;                                           \
    }
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_SERVE_LOOKUP, BENCHTALK_SERVE_LOOKUP, )
#undef BENCHTALK_SERVE_LOOKUP
    if (!missing.empty()) {
        // A server that answered some operations with a crash is worse than none.
        error = path + " lacks " + missing;
        dlclose(handle);
        return nullptr;
    }
    // The constructor is private, out of std::make_unique's reach. The new object now owns the
    // handle.
    return std::unique_ptr<ServedLibrary>(new ServedLibrary(handle, path, calls));
}

} // namespace serve
