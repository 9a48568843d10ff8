#include "io_timeout.h"

#include "visa_types.h"

#include <atomic>

namespace usbtmc {

namespace {

std::atomic<std::chrono::milliseconds::rep> timeoutMs{VI_DEFAULT_TMO_MS};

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
