// The instruments this machine serves, each under the number its LAN device names carry
// ("hislip3" and "inst3" are the same instrument). Numbers stay with a resource across runs
// and replugs: they are kept in a file (see device_numbers.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

struct ServedInstrument {
    unsigned number = 0;      // N in hislipN / instN
    std::string resourceName; // what the served library opens, e.g. "USB0::0x1234::...::INSTR"
};

// Which protocol's device names a name is spelt in.
enum class DeviceNameKind { Hislip, Vxi11 };

class InstrumentCatalog {
  public:
    InstrumentCatalog() = default;
    explicit InstrumentCatalog(std::vector<ServedInstrument> instruments);

    const std::vector<ServedInstrument>& instruments() const { return m_instruments; }

    // The instrument a client's device name stands for ("hislip0", "inst2"; VXI-11 names are
    // matched without regard to case, as instruments do), or none: a name outside the mapping
    // reaches nothing.
    const ServedInstrument* find(DeviceNameKind kind, std::string_view deviceName) const;

    static std::string deviceName(DeviceNameKind kind, unsigned number);

  private:
    std::vector<ServedInstrument> m_instruments;
};

} // namespace serve
