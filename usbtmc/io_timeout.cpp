#include "io_timeout.h"

#include "default_io_timeout.h"
#include "transport.h"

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

unsigned libusbTimeout(std::chrono::milliseconds timeout)
{
    if (timeout >= kWaitForever) {
        return 0;
    }
    return timeout.count() <= 0 ? 1u : static_cast<unsigned>(timeout.count());
}

} // namespace usbtmc
