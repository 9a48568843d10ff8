#include "discovery.h"

#include "buffer_io.h"
#include "failure_words.h"
#include "visa_status.h"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kSearchExpression = "USB?*";
constexpr const char* kIdentityQuery = "*IDN?\n";

ViSession& slotAt(InstrumentTable& table, ViInt32 index)
{
    return table.sessions[static_cast<std::size_t>(index)];
}

BufferCall openSlot(const VisaFunctions& visa, InstrumentTable& table)
{
    return openInstrument(visa, table.defaultRM, table.instrDesc.chars.data(),
                          slotAt(table, table.lastIndex));
}

// An instrument that gave no answer is listed by its descriptor and the reason, never by the
// text an earlier instrument left in the buffer.
std::string identifySlot(const VisaFunctions& visa, InstrumentTable& table, const BufferCall& open)
{
    const ViSession session = slotAt(table, table.lastIndex);
    visaPrintf(visa, session, kIdentityQuery, 0);
    const BufferCall read = readAnswer(visa, session, table.response);
    const std::string descriptor = visibleText(table.instrDesc);
    if (open.wrotePastBuffer) {
        return descriptor + " (open failed: " + overrunWords(open) + ")";
    }
    if (read.wrotePastBuffer) {
        return descriptor + " (" + overrunWords(read) + ")";
    }
    if (!viFailed(read.status)) {
        return visibleText(table.response);
    }
    if (const ViStatus openStatus = open.status; viFailed(openStatus)) {
        const std::string words = plainWords(openStatus, FailedStep::Open);
        return descriptor + " (open failed: " + statusName(openStatus) +
               (words.empty() ? "" : ": " + words) + ")";
    }
    return descriptor + " (no answer: " + statusName(read.status) + ")";
}

} // namespace

Discovery::Discovery(const VisaFunctions* visa, InstrumentTable& table, std::string libraryNote)
    : m_visa(visa), m_table(table), m_libraryNote(std::move(libraryNote))
{
}

std::optional<std::string> Discovery::step()
{
    if (m_finished) {
        return std::nullopt;
    }
    if (m_visa == nullptr) {
        m_finished = true;
        m_listed = 1;
        return m_libraryNote.empty() ? std::string(kNoLibraryEntry)
                                     : std::string(kNoLibraryEntry) + " (" + m_libraryNote + ")";
    }
    if (!m_started) {
        return search();
    }
    return identifyNext();
}

// "No Device!" alone means the search ran and matched nothing; a library that failed before
// it could search says so, or a broken installation would pass for an empty bench.
std::optional<std::string> Discovery::search()
{
    m_started = true;
    m_table.lastIndex = 0;
    const BufferCall manager = openDefaultRM(*m_visa, m_table.defaultRM);
    const ViStatus managerStatus = manager.status;
    const BufferCall find = findFirst(*m_visa, m_table.defaultRM, kSearchExpression,
                                      m_table.findList, m_table.retCount, m_table.instrDesc);
    // Slot 0 is opened before the count is looked at, even when nothing was found.
    m_firstOpen = openSlot(*m_visa, m_table);
    // What a library that overran its buffer says it found is not to be trusted.
    if (manager.wrotePastBuffer) {
        return noDeviceEntry("resource manager failed: " + overrunWords(manager));
    }
    if (find.wrotePastBuffer) {
        return noDeviceEntry("search failed: " + overrunWords(find));
    }
    if (m_table.retCount == 0) {
        if (viFailed(managerStatus)) {
            return noDeviceEntry("resource manager failed: " + statusName(managerStatus));
        }
        if (viFailed(find.status) && find.status != VI_ERROR_RSRC_NFOUND) {
            return noDeviceEntry("search failed: " + statusName(find.status));
        }
        return noDeviceEntry({});
    }
    // Matches past the last slot get no slot and no entry.
    m_total = static_cast<int>(std::min<ViUInt32>(m_table.retCount, InstrumentTable::kSlots));
    return std::nullopt;
}

std::string Discovery::noDeviceEntry(const std::string& reason)
{
    m_finished = true;
    m_listed = 1;
    std::string reasons = m_libraryNote;
    if (!reason.empty()) {
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    return reasons.empty() ? std::string(kNoDeviceEntry)
                           : std::string(kNoDeviceEntry) + " (" + reasons + ")";
}

std::string Discovery::identifyNext()
{
    std::string entry;
    if (m_listed == 0) {
        entry = identifySlot(*m_visa, m_table, m_firstOpen);
    } else {
        ++m_table.lastIndex;
        const BufferCall next = findNext(*m_visa, m_table.findList, m_table.instrDesc);
        const BufferCall open = openSlot(*m_visa, m_table);
        entry = identifySlot(*m_visa, m_table, open);
        // The descriptor still names the previous match, so whatever answered is not this one.
        if (next.wrotePastBuffer) {
            entry = "Search failed: " + overrunWords(next);
        } else if (viFailed(next.status)) {
            entry = "Search failed: " + statusName(next.status);
        }
    }
    ++m_listed;
    m_finished = m_listed == m_total;
    return entry;
}

std::vector<std::string> discoverInstruments(const VisaFunctions* visa, InstrumentTable& table)
{
    Discovery discovery(visa, table);
    std::vector<std::string> entries;
    while (!discovery.finished()) {
        if (std::optional<std::string> entry = discovery.step()) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}
