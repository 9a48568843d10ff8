// Which number each resource is served under, kept in a file across runs so that an instrument
// unplugged and plugged in again, or found in another order, gets its number back. A resource
// seen for the first time takes the lowest number no remembered resource holds.
//
// The file is text, a line per resource: the number, one space, the resource name. It is
// rewritten whole through a temporary file and a rename, so a crash leaves the old file or the
// new one, never half of one.
#pragma once

#include "instrument_catalog.h"

#include <map>
#include <string>
#include <vector>

namespace serve {

struct DeviceNumbers {
    std::map<std::string, unsigned> byResource;
    // Lines that were not taken, each saying why, for the log; the file is then rewritten
    // without them.
    std::vector<std::string> problems;
    bool changed = false; // differs from the file: save it
};

// The file's numbers; a missing file is an empty one, an unreadable or damaged one a problem.
DeviceNumbers readDeviceNumbers(const std::string& path);

// The instruments found now, each under its remembered number or the lowest free one (which is
// then remembered), in number order.
std::vector<ServedInstrument> numberInstruments(DeviceNumbers& numbers,
                                                const std::vector<std::string>& resources);

// Written atomically; false with `error` saying why.
bool writeDeviceNumbers(const std::string& path, const DeviceNumbers& numbers, std::string& error);

} // namespace serve
