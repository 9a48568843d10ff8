/*
 * Translates between LAN device names and the instruments served. A client's name is taken apart
 * into the protocol's prefix and a number, and the number is looked up in the list; deviceName
 * does the reverse and uses the same prefixes, so a name it makes for a listed number is found
 * again.
 */
#include "instrument_catalog.h"

#include <cctype>
#include <limits>

namespace serve {
namespace {

constexpr std::string_view prefixOf(DeviceNameKind kind)
{
    return kind == DeviceNameKind::Hislip ? "hislip" : "inst";
}

// Only the client's name is folded, so the prefixes must stay lower case. "INST2" matches for
// VXI-11, while "HISLIP2" does not match for HiSLIP.
bool samePrefix(DeviceNameKind kind, std::string_view name, std::string_view prefix)
{
    if (name.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = name[i];
        const char folded = kind == DeviceNameKind::Vxi11
                                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                : c;
        if (folded != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The N of a name spelt prefix + N: decimal, no sign, no leading zero (each instrument has one
// name, so "hislip01" is not "hislip1"), and within range rather than wrapped.
std::optional<unsigned> numberIn(std::string_view digits)
{
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at every digit, so the value never grows beyond what the next multiplication by
        // ten can hold, however long the name is.
        if (value > std::numeric_limits<unsigned>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned>(value);
}

} // namespace

InstrumentCatalog::InstrumentCatalog(std::vector<ServedInstrument> instruments)
    : m_instruments(std::move(instruments))
{
}

// A bare prefix such as "inst" leaves no digits and finds nothing. The pointer returned points
// into the catalog's own list, so it is valid only while the catalog lives and is not assigned to.
const ServedInstrument* InstrumentCatalog::find(DeviceNameKind kind,
                                                std::string_view deviceName) const
{
    const std::string_view prefix = prefixOf(kind);
    if (!samePrefix(kind, deviceName, prefix)) {
        return nullptr;
    }
    const std::optional<unsigned> number = numberIn(deviceName.substr(prefix.size()));
    if (!number) {
        return nullptr;
    }
    for (const ServedInstrument& instrument : m_instruments) {
        if (instrument.number == *number) {
            return &instrument;
        }
    }
    return nullptr;
}

std::string InstrumentCatalog::deviceName(DeviceNameKind kind, unsigned number)
{
    return std::string(prefixOf(kind)) + std::to_string(number);
}

} // namespace serve
