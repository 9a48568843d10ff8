/*
 * Writes the configuration to a file named after the process, points BENCHTALK_SIM_CONFIG at it
 * and loads the library; the destructor undoes these steps in reverse.
 */
#include "simulated_library.h"

#include <cstdlib>
#include <fstream>

#include <unistd.h>

SimulatedLibrary::SimulatedLibrary(const std::string& configuration)
    : m_configFile(std::filesystem::temp_directory_path() /
                   ("benchtalk-bench-" + std::to_string(::getpid()) + ".conf"))
{
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the library loads.
    std::ofstream(m_configFile) << configuration;
    ::setenv("BENCHTALK_SIM_CONFIG", m_configFile.c_str(), 1);
    m_loaded = loadVisaLibraryFrom({BENCHTALK_SIM_LIBRARY});
}

SimulatedLibrary::~SimulatedLibrary()
{
    m_loaded.library.reset();
    ::unsetenv("BENCHTALK_SIM_CONFIG");
    std::error_code ignored;
    std::filesystem::remove(m_configFile, ignored);
}

const VisaFunctions* SimulatedLibrary::functions() const
{
    return m_loaded.library != nullptr ? &m_loaded.library->functions() : nullptr;
}
