/*
 * Binds and unbinds a gadget through its configfs UDC file, with a path wait and a descriptor
 * count to observe the effect.
 */
#include "guest_unplug.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path udcFile(const std::string& gadget)
{
    return fs::path("/sys/kernel/config/usb_gadget") / gadget / "UDC";
}

} // namespace

std::string gadgetUdc(const std::string& gadget)
{
    std::ifstream file(udcFile(gadget));
    std::string udc;
    std::getline(file, udc);
    return udc;
}

bool setGadgetUdc(const std::string& gadget, const std::string& udc)
{
    std::ofstream file(udcFile(gadget));
    // An empty name writes just a line feed, which unbinds the gadget.
    file << udc << '\n';
    // The stream buffers the text, so a refusal by the kernel shows only once close() has flushed
    // it.
    file.close();
    return !file.fail();
}

bool waitForPath(const std::string& path, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::error_code error;
    while (!fs::exists(path, error)) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return true;
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    std::error_code error;
    // The iterator's own descriptor is counted too, so compare two counts rather than reading one
    // as absolute.
    for (auto it = fs::directory_iterator("/proc/self/fd", error); !error && it != fs::end(it);
         it.increment(error)) {
        ++count;
    }
    return count;
}
