// What benchtalk-serve runs with: its configuration file, then its command line, whose every
// option is also a key of the file ("listen = 192.168.10.5"). An option given on the command
// line replaces the file's value; for the repeatable ones (listen, allow), the file's whole list.
#pragma once

#include "serve_settings.h"

#include <optional>
#include <string>
#include <vector>

namespace serve {

inline constexpr const char* defaultConfigFile = "/etc/benchtalk/serve.conf";
inline constexpr const char* defaultDevicesFile = "/var/lib/benchtalk-serve/devices";

struct ServeOptions {
    std::string library; // empty: BenchTalk's own VISA library
    ServeSettings settings;
    std::string devicesFile = defaultDevicesFile;
    bool announce = true; // mDNS through the desktop's daemon
    bool help = false;
    bool version = false;
};

// The options, or none with `error` naming the option or the file's line at fault. The
// configuration file is --config's, else the default one, which may be missing.
std::optional<ServeOptions> parseServeOptions(const std::vector<std::string>& arguments,
                                              std::string& error);

std::string serveUsage();

} // namespace serve
