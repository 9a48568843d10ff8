// SEND and READ: a line of text to the chosen instrument, and its next answer back.
#pragma once

#include "instrument_table.h"

#include <string>
#include <string_view>

// Sends the command, without leading and trailing spaces, and one line feed. The text goes
// as data, so no character in it is read as a format directive or escape. A position that
// names no slot, or no VISA library, makes no call. Returns nothing when the command went
// out whole, else a text that names the failure, as READ does, or says how much went out.
std::string sendCommand(const VisaFunctions* visa, InstrumentTable& table, int position,
                        std::string_view command);

// Reads the instrument's next answer; a failed read returns a text that names the failure.
// With cut given, it says whether the answer went on past what the buffer holds (the library
// keeps the rest for the next read).
std::string readResponse(const VisaFunctions* visa, InstrumentTable& table, int position,
                         bool* cut = nullptr);
