// Every VISA operation, looked up by its standard name in the library the server serves from
// (loaded as any client loads one), so the server is a VISA client like any other.
#pragma once

#include "visa_extended_api.h"
#include "visa_operations.h"

#include <memory>
#include <string>

namespace serve {

#define BENCHTALK_SERVE_CALL(context, name, operation, method, ordinal, parameters, arguments)     \
    ViStatus(VI_CALL* name) parameters = nullptr;

struct VisaCalls {
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_SERVE_CALL, BENCHTALK_SERVE_CALL, )
};

#undef BENCHTALK_SERVE_CALL

// A loaded library; the table stays valid while this object lives.
class ServedLibrary {
  public:
    ServedLibrary(const ServedLibrary&) = delete;
    ServedLibrary& operator=(const ServedLibrary&) = delete;
    ~ServedLibrary();

    const VisaCalls& calls() const { return m_calls; }
    const std::string& fileName() const { return m_fileName; }

    // The library at `path` (a file name the loader searches for, or a path), or none with
    // `error` saying what was missing.
    static std::unique_ptr<ServedLibrary> load(const std::string& path, std::string& error);

  private:
    ServedLibrary(void* handle, std::string fileName, const VisaCalls& calls);

    void* m_handle = nullptr;
    std::string m_fileName;
    VisaCalls m_calls;
};

} // namespace serve
