// All instrument state: the resource manager, one session slot per list entry, the search
// results and the two buffers the VISA library writes into.
#pragma once

#include "text_buffer.h"
#include "visa_functions.h"

#include <array>

struct InstrumentTable {
    static constexpr int kSlots = 128;

    ViSession defaultRM = VI_NULL;
    std::array<ViSession, kSlots> sessions{};
    ViInt32 lastIndex = 0;
    TextBuffer200 response;
    ViFindList findList = VI_NULL;
    ViUInt32 retCount = 0;
    TextBuffer200 instrDesc;
};

// A list position that names a slot; anything else must never reach the sessions.
constexpr bool isSlotPosition(int position)
{
    return position >= 0 && position < InstrumentTable::kSlots;
}

// Closes every slot discovery wrote, in ascending order, then the resource manager.
// With no VISA library (visa null) there is nothing to close.
void closeSessions(const VisaFunctions* visa, InstrumentTable& table);
