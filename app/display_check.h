// Whether the window has anywhere to go, asked before Qt is: without a display Qt aborts with
// advice to reinstall, which sends a user the wrong way.
#pragma once

#include <optional>
#include <string>

// What to tell the user when none of the platforms Qt would try can work here (on X11 or
// Wayland with no display named), else nothing. `argv` as main has it: Qt's own -platform and
// -display options count, and the advice names the program as it was started.
std::optional<std::string> missingDisplay(int argc, char* argv[]);
