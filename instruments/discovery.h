// Discovery at start-up: every USB instrument opened, identified and listed.
#pragma once

#include "instrument_table.h"

#include <string>
#include <vector>

inline constexpr const char* kNoDeviceEntry = "No Device!";
inline constexpr const char* kNoLibraryEntry = "No VISA library!";

// Fills the table and returns one list entry per slot written, in the library's order.
// With no VISA library (visa null) the one entry says so and no call is made.
std::vector<std::string> discoverInstruments(const VisaFunctions* visa, InstrumentTable& table);
