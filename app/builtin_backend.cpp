#include "builtin_backend.h"

VisaLoadResult loadBuiltinBackend(const std::string& executableFolder)
{
    // Both relative to the executable's folder; CMake works them out from the install layout
    // and from the build tree.
    const std::string installed = executableFolder + "/" + BENCHTALK_BACKEND_INSTALLED;
    const std::string built = executableFolder + "/" + BENCHTALK_BACKEND_BUILT;
    return loadVisaLibraryFrom({installed.c_str(), built.c_str()});
}
