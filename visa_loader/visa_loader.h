// Loads a VISA library at run time and resolves the seven operations from it.
#pragma once

#include "visa_functions.h"

#include <initializer_list>
#include <memory>
#include <string>

// An open VISA library; the table stays valid while this object lives.
class VisaLibrary {
  public:
    VisaLibrary(const VisaLibrary&) = delete;
    VisaLibrary& operator=(const VisaLibrary&) = delete;
    ~VisaLibrary();

    const VisaFunctions& functions() const { return m_functions; }
    const std::string& fileName() const { return m_fileName; }

  private:
    friend struct VisaLoadResult loadVisaLibraryFrom(std::initializer_list<const char*>);
    VisaLibrary(void* handle, std::string fileName, const VisaFunctions& functions);

    void* m_handle = nullptr;
    std::string m_fileName;
    VisaFunctions m_functions;
};

// Either a library, or a message naming what could not be had and why. When no library was
// had but libraries were found that lack an operation, `unusable` names each in a few words
// ("libvisa.so unusable: no viFindNext; libvisa.so.0 unusable: no viVScanf"), for the user to
// see beside an empty bench.
struct VisaLoadResult {
    std::unique_ptr<VisaLibrary> library;
    std::string error;
    std::string unusable;
};

// The system's VISA library, found the way the platform's loader normally finds libraries.
VisaLoadResult loadVisaLibrary();

// The same, trying the given file names in turn, passing over one that does not load or lacks
// an operation; for tests and other backends.
VisaLoadResult loadVisaLibraryFrom(std::initializer_list<const char*> fileNames);
