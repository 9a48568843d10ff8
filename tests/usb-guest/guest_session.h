// BenchTalk's own path to the instruments in the guest: discovery and queries through the
// instrument operations on the USBTMC backend, and the backend's calls made directly where the
// app's 200-character bound would hide an answer's shape.
#pragma once

#include "default_io_timeout.h"
#include "instrument_table.h"
#include "library_server.h"
#include "visa_functions.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Session;

// Sets a session's time-out (VI_ATTR_TMO_VALUE) for one scope, then gives it back.
class TimeoutScope {
  public:
    TimeoutScope(const Session& instrument, std::chrono::milliseconds timeout);
    ~TimeoutScope();
    TimeoutScope(const TimeoutScope&) = delete;
    TimeoutScope& operator=(const TimeoutScope&) = delete;

  private:
    ViSession m_session;
    ViUInt32 m_before = static_cast<ViUInt32>(benchtalk::kDefaultIoTimeout.count());
};

// Reads one answer through the backend directly, with a bound larger than the app's, to see
// multi-packet answers whole. The buffer size is "%#t"'s count, NUL included.
std::string readLarge(const VisaFunctions& visa, ViSession session, ViStatus& status,
                      std::size_t bufferSize = 8192);

// The backend's USB488 operations, which the app's table leaves out.
ViStatus usb488ReadStatusByte(ViSession session, std::uint16_t& statusByte);
ViStatus usb488Trigger(ViSession session);
ViStatus usb488RemoteEnable(ViSession session, bool asserted);
bool usb488Compliant(ViSession session); // VI_ATTR_4882_COMPLIANT
ViStatus clearDevice(ViSession session); // viClear

// Every descriptor the backend's search for "USB?*" gives, sorted.
std::vector<std::string> findDescriptors(const VisaFunctions& visa);

// The app's own path: discovery opens every instrument; queries go to the one chosen by its
// identity.
class Session {
  public:
    Session(const VisaFunctions& visa, const std::string& identity);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Queries go to the entry with this identity from now on.
    void select(const std::string& identity);
    const std::vector<std::string>& entries() const { return m_entries; }
    std::string query(const std::string& command);
    std::string send(const std::string& command); // "" once it went out
    // With cut given, it says whether the answer went on past the buffer.
    std::string read(bool* cut = nullptr);
    ViSession session() const;
    const InstrumentTable& table() const { return m_table; }

  private:
    const VisaFunctions& m_visa;
    InstrumentTable m_table;
    std::vector<std::string> m_entries;
    int m_position = -1;
};
