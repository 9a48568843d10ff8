/*
 * Keeps one process-wide time-out as an atomic millisecond count, so threads can set and read it
 * without a lock.
 */
#include "io_timeout.h"

#include "default_io_timeout.h"

#include <atomic>

namespace usbtmc {

namespace {

std::atomic<std::chrono::milliseconds::rep> timeoutMs{benchtalk::kDefaultIoTimeout.count()};

} // namespace

std::chrono::milliseconds ioTimeout()
{
    return std::chrono::milliseconds{timeoutMs.load()};
}

void setIoTimeout(std::chrono::milliseconds timeout)
{
    timeoutMs.store(timeout.count());
}

} // namespace usbtmc
