#include "visa_loader.h"

#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Each operation with the name it is exported under and its export ordinal in VISA32.DLL.
struct Entry {
    const char* name;
    int ordinal;
};

#ifdef _WIN32

// Only the application's folder and System32: a DLL in the current directory is never loaded.
void* openLibrary(const char* fileName, std::string& reason)
{
    const std::wstring wide(fileName, fileName + std::char_traits<char>::length(fileName));
    HMODULE handle = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle == nullptr) {
        reason = "Windows error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void*>(handle);
}

void* findSymbol(void* handle, const Entry& entry, std::string& reason)
{
    FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle), MAKEINTRESOURCEA(entry.ordinal));
    if (symbol == nullptr) {
        reason = "ordinal " + std::to_string(entry.ordinal) + " not exported (Windows error " +
                 std::to_string(GetLastError()) + ")";
    }
    return reinterpret_cast<void*>(symbol);
}

void closeLibrary(void* handle)
{
    FreeLibrary(static_cast<HMODULE>(handle));
}

// Loaded from the application folder or System32 only.
constexpr std::initializer_list<const char*> kDefaultNames = {"VISA32.DLL"};

#else

// A plain file name, so the dynamic loader searches LD_LIBRARY_PATH and the system's folders.
void* openLibrary(const char* fileName, std::string& reason)
{
    void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        reason = error != nullptr ? error : "unknown reason";
    }
    return handle;
}

void* findSymbol(void* handle, const Entry& entry, std::string& reason)
{
    dlerror();
    void* symbol = dlsym(handle, entry.name);
    if (symbol == nullptr) {
        const char* error = dlerror();
        reason = error != nullptr ? error : "symbol is null";
    }
    return symbol;
}

void closeLibrary(void* handle)
{
    dlclose(handle);
}

// The development link first, then the run-time name that packages install.
constexpr std::initializer_list<const char*> kDefaultNames = {"libvisa.so", "libvisa.so.0"};

#endif

// What a library that loads but cannot be used lacks.
struct Missing {
    const char* name = nullptr;
    std::string error;
};

template <typename Function>
bool resolve(void* handle, const Entry& entry, Function& target, Missing& missing)
{
    std::string reason;
    void* symbol = findSymbol(handle, entry, reason);
    if (symbol == nullptr) {
        missing.name = entry.name;
        missing.error = std::string("VISA operation ") + entry.name + " not found: " + reason;
        return false;
    }
    // Converting an object pointer to a function pointer is how every platform's loader works.
    target = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(symbol));
    return true;
}

// Every operation of the app's table, in the list's order; the first missing one stops it.
#define BENCHTALK_RESOLVE(context, name, operation, method, ordinal, parameters, arguments)        \
    &&resolve(handle, {#name, ordinal}, table.name, error)

bool resolveAll(void* handle, VisaFunctions& table, Missing& error)
{
    return true BENCHTALK_VISA_OPERATIONS(BENCHTALK_RESOLVE, BENCHTALK_VISA_SKIP, );
}

#undef BENCHTALK_RESOLVE

} // namespace

VisaLibrary::VisaLibrary(void* handle, std::string fileName, const VisaFunctions& functions)
    : m_handle(handle), m_fileName(std::move(fileName)), m_functions(functions)
{
}

VisaLibrary::~VisaLibrary()
{
    m_functions = {};
    closeLibrary(m_handle);
}

VisaLoadResult loadVisaLibraryFrom(std::initializer_list<const char*> fileNames)
{
    VisaLoadResult result;
    for (const char* fileName : fileNames) {
        std::string reason;
        void* handle = openLibrary(fileName, reason);
        if (handle == nullptr) {
            result.error += (result.error.empty() ? "" : "; ") + std::string("cannot load ") +
                            fileName + ": " + reason;
            continue;
        }
        VisaFunctions table;
        Missing missing;
        // An incomplete library is passed over like a missing one: the next name may be whole.
        if (!resolveAll(handle, table, missing)) {
            closeLibrary(handle);
            result.error +=
                (result.error.empty() ? "" : "; ") + std::string(fileName) + ": " + missing.error;
            // Each found and passed over is named: mending one alone would not do.
            result.unusable += (result.unusable.empty() ? "" : "; ") + std::string(fileName) +
                               " unusable: no " + missing.name;
            continue;
        }
        result.library.reset(new VisaLibrary(handle, fileName, table));
        result.error.clear();
        result.unusable.clear();
        return result;
    }
    return result;
}

VisaLoadResult loadVisaLibrary()
{
    return loadVisaLibraryFrom(kDefaultNames);
}
