// The simulated VISA library, loaded by the real loader, running on a configuration of the
// benchmark's own.
#pragma once

#include "visa_loader.h"

#include <filesystem>
#include <string>

class SimulatedLibrary {
  public:
    // The configuration takes effect at the next viOpenDefaultRM.
    explicit SimulatedLibrary(const std::string& configuration);
    SimulatedLibrary(const SimulatedLibrary&) = delete;
    SimulatedLibrary& operator=(const SimulatedLibrary&) = delete;
    ~SimulatedLibrary();

    // Null when the library did not load; error() says why.
    const VisaFunctions* functions() const;
    const std::string& error() const { return m_loaded.error; }

  private:
    std::filesystem::path m_configFile;
    VisaLoadResult m_loaded;
};
