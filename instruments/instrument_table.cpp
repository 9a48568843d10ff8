#include "instrument_table.h"

#include <algorithm>

void closeSessions(const VisaFunctions* visa, InstrumentTable& table)
{
    if (visa == nullptr) {
        return;
    }
    // The find list is not closed on its own: it ends with the resource manager.
    const int last = std::clamp(table.lastIndex, 0, InstrumentTable::kSlots - 1);
    for (int slot = 0; slot <= last; ++slot) {
        visa->viClose(table.sessions[static_cast<std::size_t>(slot)]);
    }
    visa->viClose(table.defaultRM);
}
