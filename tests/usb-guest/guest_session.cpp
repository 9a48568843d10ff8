/*
 * Reaches the guest's instruments in two ways: Session sends and reads through the app's
 * operations on a table it owns, while the free functions call the backend or the function table
 * on a bare session handle. Discovery fills the table, select turns an identity into a position in
 * it, and send, read and session() all use that position. Session::session() is the link between
 * the two ways.
 */
#include "guest_session.h"

#include "command.h"
#include "discovery.h"
#include "visa_entry_points.h"
#include "visa_extended_api.h"

#include <algorithm>
#include <array>

namespace {

using Backend = VisaEntryPoints<libraryServer>;

} // namespace

// Keeps the handle, not the Session, so a later select doesn't change whose time-out is restored.
// If the first call fails, m_before still holds the default time-out.
TimeoutScope::TimeoutScope(const Session& instrument, std::chrono::milliseconds timeout)
    : m_session(instrument.session())
{
    Backend::viGetAttribute(m_session, VI_ATTR_TMO_VALUE, &m_before);
    Backend::viSetAttribute(m_session, VI_ATTR_TMO_VALUE,
                            static_cast<ViAttrState>(timeout.count()));
}

TimeoutScope::~TimeoutScope()
{
    Backend::viSetAttribute(m_session, VI_ATTR_TMO_VALUE, m_before);
}

ViStatus usb488ReadStatusByte(ViSession session, std::uint16_t& statusByte)
{
    return Backend::viReadSTB(session, &statusByte);
}

ViStatus usb488Trigger(ViSession session)
{
    return Backend::viAssertTrigger(session, VI_TRIG_PROT_DEFAULT);
}

ViStatus usb488RemoteEnable(ViSession session, bool asserted)
{
    return Backend::viGpibControlREN(session, asserted ? VI_GPIB_REN_ASSERT : VI_GPIB_REN_DEASSERT);
}

ViStatus clearDevice(ViSession session)
{
    return Backend::viClear(session);
}

// False also when the attribute can't be read.
bool usb488Compliant(ViSession session)
{
    ViBoolean compliant = VI_FALSE;
    return Backend::viGetAttribute(session, VI_ATTR_4882_COMPLIANT, &compliant) == VI_SUCCESS &&
           compliant == VI_TRUE;
}

std::string readLarge(const VisaFunctions& visa, ViSession session, ViStatus& status,
                      std::size_t bufferSize)
{
    std::vector<char> buffer(bufferSize, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes read; after a
    // failure it isn't used and the text is empty.
    ViInt32 count = static_cast<ViInt32>(buffer.size());
    status = visaScanf(visa, session, "%#t", &count, buffer.data());
    return std::string(buffer.data(), viFailed(status) ? 0 : static_cast<std::size_t>(count));
}

std::vector<std::string> findDescriptors(const VisaFunctions& visa)
{
    std::vector<std::string> found;
    ViSession manager = VI_NULL;
    if (viFailed(visa.viOpenDefaultRM(&manager))) {
        return found;
    }
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    std::array<ViChar, 256> descriptor{};
    if (!viFailed(visa.viFindRsrc(manager, "USB?*", &list, &count, descriptor.data()))) {
        found.emplace_back(descriptor.data());
        // viFindRsrc already gave the first match, so the loop starts at 1: of three matches, two
        // come from viFindNext.
        for (ViUInt32 i = 1; i < count; ++i) {
            if (!viFailed(visa.viFindNext(list, descriptor.data()))) {
                found.emplace_back(descriptor.data());
            }
        }
        visa.viClose(list);
    }
    visa.viClose(manager);
    // Sorted so that a comparison doesn't depend on the order of the search.
    std::sort(found.begin(), found.end());
    return found;
}

Session::Session(const VisaFunctions& visa, const std::string& identity) : m_visa(visa)
{
    // Must come before select, which searches m_entries and takes the index found there as the
    // position in m_table.
    m_entries = discoverInstruments(&m_visa, m_table);
    select(identity);
}

Session::~Session()
{
    closeSessions(&m_visa, m_table);
}

void Session::select(const std::string& identity)
{
    const auto found = std::find(m_entries.begin(), m_entries.end(), identity);
    // An unknown identity gives -1, which replaces any earlier choice.
    m_position = found == m_entries.end() ? -1 : static_cast<int>(found - m_entries.begin());
}

std::string Session::query(const std::string& command)
{
    // The result of send is dropped here; a check that needs it calls send and read itself.
    send(command);
    return read();
}

std::string Session::send(const std::string& command)
{
    return sendCommand(&m_visa, m_table, m_position, command);
}

std::string Session::read(bool* cut)
{
    return readResponse(&m_visa, m_table, m_position, cut);
}

ViSession Session::session() const
{
    return isSlotPosition(m_position) ? m_table.sessions[static_cast<std::size_t>(m_position)]
                                      : VI_NULL;
}
