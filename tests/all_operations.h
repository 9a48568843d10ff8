// Every operation of the list, looked up by its standard name in a library loaded as a client
// loads it (dlopen), for the tests that call the operations beyond the app's table.
#pragma once

#include "visa_extended_api.h"
#include "visa_operations.h"

#include <dlfcn.h>

extern "C" {
BENCHTALK_VISA_OPERATIONS(BENCHTALK_VISA_DECLARE, BENCHTALK_VISA_DECLARE, )
}

struct AllOperations {
#define BENCHTALK_MEMBER(context, name, ...) decltype(&::name) name = nullptr;
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_MEMBER, BENCHTALK_MEMBER, )
#undef BENCHTALK_MEMBER
    void* handle = nullptr;

    // False, with dlerror() saying why, when the library or one of its operations is missing.
    bool load(const char* path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return false;
        }
#define BENCHTALK_LOOKUP(context, name, ...)                                                       \
    name = reinterpret_cast<decltype(name)>(dlsym(handle, #name));                                 \
    if (name == nullptr) {                                                                         \
        return false;                                                                              \
    }
        BENCHTALK_VISA_OPERATIONS(BENCHTALK_LOOKUP, BENCHTALK_LOOKUP, )
#undef BENCHTALK_LOOKUP
        return true;
    }
};
