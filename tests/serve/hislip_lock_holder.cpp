// A client that takes an instrument's exclusive lock through our library, says "locked" on
// standard output and waits to be killed: the lock must go with its connection.
#include "all_operations.h"

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <library> <resource>\n", argv[0]);
        return 2;
    }
    AllOperations visa;
    if (!visa.load(argv[1])) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    if (visa.viOpenDefaultRM(&rm) != VI_SUCCESS ||
        visa.viOpen(rm, argv[2], VI_NULL, 2000, &vi) != VI_SUCCESS ||
        visa.viLock(vi, VI_EXCLUSIVE_LOCK, 2000, nullptr, nullptr) != VI_SUCCESS) {
        std::puts("failed");
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
