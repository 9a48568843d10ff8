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

// Either a library, or a message naming what could not be had and why.
struct VisaLoadResult {
    std::unique_ptr<VisaLibrary> library;
    std::string error;
};

// The system's VISA library, found the way the platform's loader normally finds libraries.
VisaLoadResult loadVisaLibrary();

// The same, trying the given file names in turn; for tests and other backends.
VisaLoadResult loadVisaLibraryFrom(std::initializer_list<const char*> fileNames);
