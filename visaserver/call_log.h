// The optional call log: one line per call, appended to the file an environment variable names.
// Its line format is a contract: the tests of both server libraries parse it.
#pragma once

#include "visa_types.h"

#include <string>
#include <string_view>

// The environment variable that names the call log's file, and a former name of it, read when
// the variable is unset, so that a setting made for an older release still works.
struct LogVariable {
    constexpr LogVariable(const char* variable = nullptr, const char* former = nullptr)
        : name(variable), formerName(former)
    {
    }
    const char* name;
    const char* formerName;
};

// "viOpen vi=1 data=55... out=2 status=VI_SUCCESS", built field by field.
class CallLogLine {
  public:
    // With no log asked for (the variable unset or empty, or no variable), the line is not
    // built at all, so the log costs nothing unused.
    CallLogLine(LogVariable logVariable, std::string_view operation);

    CallLogLine& number(std::string_view key, unsigned long long value);
    CallLogLine& hex(std::string_view key, std::string_view bytes);
    // A short name as it stands (a reason, a libusb error name); spaces become '-', so the
    // line still splits on spaces.
    CallLogLine& word(std::string_view key, std::string_view name);

    // Adds the status and appends the line; does nothing when no log is asked for.
    void write(ViStatus status);

  private:
    const char* m_path = nullptr;
    std::string m_text;
};

std::string hexBytes(std::string_view bytes);
