#include "display_check.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#if defined(_WIN32) || defined(__APPLE__)

// The system's own window platform, always there.
std::optional<std::string> missingDisplay(int, char*[])
{
    return std::nullopt;
}

#else

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The word after Qt's command-line option `name` (-name or --name, as Qt reads them), or
// nothing.
std::optional<std::string_view> option(int argc, char* argv[], std::string_view name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.starts_with("--")) {
            argument.remove_prefix(1);
        }
        if (argument.starts_with('-') && argument.substr(1) == name) {
            return std::string_view(argv[i + 1]);
        }
    }
    return std::nullopt;
}

enum class Needs { x11, wayland, nothing };

// "xcb", "wayland-egl", "offscreen:fontengine=freetype", ...: only the X11 and Wayland ones
// need a display; the others (offscreen, minimal, vnc, eglfs, linuxfb) draw without one.
Needs needsOf(std::string_view platform)
{
    platform = platform.substr(0, platform.find(':'));
    if (platform == "xcb") {
        return Needs::x11;
    }
    if (platform.starts_with("wayland")) {
        return Needs::wayland;
    }
    return Needs::nothing;
}

} // namespace

std::optional<std::string> missingDisplay(int argc, char* argv[])
{
    const bool x11 = isSet("DISPLAY") || option(argc, argv, "display").has_value();
    const bool wayland = isSet("WAYLAND_DISPLAY");
    std::string_view requested;
    if (const std::optional<std::string_view> platform = option(argc, argv, "platform")) {
        requested = *platform;
    } else if (const char* platforms = std::getenv("QT_QPA_PLATFORM")) {
        requested = platforms;
    }
    // Qt tries the platforms of a list such as "wayland;xcb" in turn, and one that can work is
    // enough. Asked for none, it takes X11 or Wayland.
    std::string_view unmet = "DISPLAY";
    if (requested.empty()) {
        if (x11 || wayland) {
            return std::nullopt;
        }
    } else {
        bool onlyWayland = true;
        for (std::size_t start = 0; start <= requested.size();) {
            const std::size_t end = std::min(requested.find(';', start), requested.size());
            const std::string_view platform = requested.substr(start, end - start);
            start = end + 1;
            if (platform.empty()) {
                continue;
            }
            switch (needsOf(platform)) {
            case Needs::nothing:
                return std::nullopt;
            case Needs::x11:
                if (x11) {
                    return std::nullopt;
                }
                onlyWayland = false;
                break;
            case Needs::wayland:
                if (wayland) {
                    return std::nullopt;
                }
                break;
            }
        }
        if (onlyWayland) {
            unmet = "WAYLAND_DISPLAY";
        }
    }
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "benchtalk";
    return "benchtalk: no display to show the window on (" + std::string(unmet) +
           " is not set); on a virtual one: xvfb-run -a " + program;
}

#endif
