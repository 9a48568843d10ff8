#include "discovery.h"

#include "buffer_io.h"
#include "visa_status.h"

#include <algorithm>

namespace {

constexpr const char* kSearchExpression = "USB?*";
constexpr const char* kIdentityQuery = "*IDN?\n";

ViSession& slotAt(InstrumentTable& table, ViInt32 index)
{
    return table.sessions[static_cast<std::size_t>(index)];
}

// The open keeps whatever the library left in the variable, success or not.
ViStatus openSlot(const VisaFunctions& visa, InstrumentTable& table)
{
    ViSession session = slotAt(table, table.lastIndex);
    const ViStatus status =
        visa.viOpen(table.defaultRM, table.instrDesc.chars.data(), VI_NO_LOCK, 0, &session);
    slotAt(table, table.lastIndex) = session;
    return status;
}

// An instrument that gave no answer is listed by its descriptor and the reason, never by the
// text an earlier instrument left in the buffer.
std::string identifySlot(const VisaFunctions& visa, InstrumentTable& table, ViStatus openStatus)
{
    const ViSession session = slotAt(table, table.lastIndex);
    visaPrintf(visa, session, kIdentityQuery, 0);
    const ViStatus readStatus = readAnswer(visa, session, table.response);
    if (!viFailed(readStatus)) {
        return visibleText(table.response);
    }
    const std::string descriptor = visibleText(table.instrDesc);
    if (viFailed(openStatus)) {
        return descriptor + " (open failed: " + statusName(openStatus) + ")";
    }
    return descriptor + " (no answer: " + statusName(readStatus) + ")";
}

} // namespace

std::vector<std::string> discoverInstruments(const VisaFunctions* visa, InstrumentTable& table)
{
    if (visa == nullptr) {
        return {kNoLibraryEntry};
    }
    table.lastIndex = 0;
    visa->viOpenDefaultRM(&table.defaultRM);
    findFirst(*visa, table.defaultRM, kSearchExpression, table.findList, table.retCount,
              table.instrDesc);
    // Slot 0 is opened before the count is looked at, even when nothing was found.
    const ViStatus firstOpen = openSlot(*visa, table);
    if (table.retCount == 0) {
        return {kNoDeviceEntry};
    }

    // Matches past the last slot get no slot and no entry.
    const ViUInt32 listed = std::min<ViUInt32>(table.retCount, InstrumentTable::kSlots);
    std::vector<std::string> entries;
    entries.reserve(listed);
    entries.push_back(identifySlot(*visa, table, firstOpen));
    for (ViUInt32 next = 1; next < listed; ++next) {
        ++table.lastIndex;
        findNext(*visa, table.findList, table.instrDesc);
        const ViStatus openStatus = openSlot(*visa, table);
        entries.push_back(identifySlot(*visa, table, openStatus));
    }
    return entries;
}
