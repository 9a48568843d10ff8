#include "discovery.h"

#include "buffer_io.h"
#include "failure_words.h"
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
        const std::string words = plainWords(openStatus, FailedStep::Open);
        return descriptor + " (open failed: " + statusName(openStatus) +
               (words.empty() ? "" : ": " + words) + ")";
    }
    return descriptor + " (no answer: " + statusName(readStatus) + ")";
}

// "No Device!" alone means the search ran and matched nothing; a library that failed before
// it could search says so, or a broken installation would pass for an empty bench.
std::string noDeviceEntry(ViStatus managerStatus, ViStatus findStatus)
{
    if (viFailed(managerStatus)) {
        return std::string(kNoDeviceEntry) +
               " (resource manager failed: " + statusName(managerStatus) + ")";
    }
    if (viFailed(findStatus) && findStatus != VI_ERROR_RSRC_NFOUND) {
        return std::string(kNoDeviceEntry) + " (search failed: " + statusName(findStatus) + ")";
    }
    return kNoDeviceEntry;
}

} // namespace

std::vector<std::string> discoverInstruments(const VisaFunctions* visa, InstrumentTable& table)
{
    if (visa == nullptr) {
        return {kNoLibraryEntry};
    }
    table.lastIndex = 0;
    const ViStatus managerStatus = visa->viOpenDefaultRM(&table.defaultRM);
    const ViStatus findStatus = findFirst(*visa, table.defaultRM, kSearchExpression, table.findList,
                                          table.retCount, table.instrDesc);
    // Slot 0 is opened before the count is looked at, even when nothing was found.
    const ViStatus firstOpen = openSlot(*visa, table);
    if (table.retCount == 0) {
        return {noDeviceEntry(managerStatus, findStatus)};
    }

    // Matches past the last slot get no slot and no entry.
    const ViUInt32 listed = std::min<ViUInt32>(table.retCount, InstrumentTable::kSlots);
    std::vector<std::string> entries;
    entries.reserve(listed);
    entries.push_back(identifySlot(*visa, table, firstOpen));
    for (ViUInt32 next = 1; next < listed; ++next) {
        ++table.lastIndex;
        const ViStatus nextStatus = findNext(*visa, table.findList, table.instrDesc);
        const ViStatus openStatus = openSlot(*visa, table);
        std::string entry = identifySlot(*visa, table, openStatus);
        // The descriptor still names the previous match, so whatever answered is not this one.
        if (viFailed(nextStatus)) {
            entry = "Search failed: " + statusName(nextStatus);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}
