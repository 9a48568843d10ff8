/*
 * Gives each thread its own read-write block with an inaccessible page directly behind it, so a
 * write that runs on past the block faults there. The memory comes straight from the operating
 * system because protection works on whole pages. The first call on a thread builds the region;
 * later calls return the same address with the earlier contents still in it.
 */
#include "guarded_memory.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

std::size_t pageSize()
{
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// The scratch and its guard page, released when the thread ends.
class GuardedRegion {
  public:
    // The scratch size has to be a multiple of the page size for the guard to start exactly at its
    // end: with 4096-byte pages, 1024 pages and then one more.
    GuardedRegion() : m_total(kGuardedScratchBytes + pageSize())
    {
#ifdef _WIN32
        void* region = VirtualAlloc(nullptr, m_total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old = 0;
        if (region == nullptr || !VirtualProtect(static_cast<char*>(region) + kGuardedScratchBytes,
                                                 pageSize(), PAGE_NOACCESS, &old)) {
            std::abort(); // no memory to read an answer into
        }
#else
        void* region =
            mmap(nullptr, m_total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED || mprotect(static_cast<char*>(region) + kGuardedScratchBytes,
                                             pageSize(), PROT_NONE) != 0) {
            std::abort(); // no memory to read an answer into
        }
#endif
        m_bytes = static_cast<char*>(region);
    }

    ~GuardedRegion()
    {
#ifdef _WIN32
        VirtualFree(m_bytes, 0, MEM_RELEASE);
#else
        munmap(m_bytes, m_total);
#endif
    }

    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;

    char* bytes() const
    {
        return m_bytes;
    }

  private:
    std::size_t m_total;
    char* m_bytes = nullptr;
};

} // namespace

char* guardedScratch()
{
    // The pointer is valid only while this thread lives.
    thread_local const GuardedRegion region;
    return region.bytes();
}
