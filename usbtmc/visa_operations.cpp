/*
 * Carries out the VISA calls against one process-wide registry, which maps each handle to a
 * resource manager, a find list or an instrument session. A client opens a manager first; searches
 * and opens take its handle and scan the bus afresh through its context, and formatted writes and
 * reads take the handle that an open gave back. Handles and formats are checked before the bus is
 * touched, so a rejected call sends nothing.
 */
#include "visa_operations.h"

#include "read_format.h"
#include "resource_name.h"
#include "session_registry.h"
#include "usb_bus.h"
#include "write_format.h"

#include <libusb.h>

#include <algorithm>
#include <mutex>

namespace usbtmc {

namespace {

// One lock over every call: sessions are few and each call blocks on the bus anyway.
std::mutex registryMutex;

// Built on first use. The language makes only the construction thread-safe, so callers hold
// registryMutex while they use what it returns.
SessionRegistry& registry()
{
    static SessionRegistry sessions;
    return sessions;
}

// desc must have room for VI_FIND_BUFLEN characters. A longer name is cut to one less, which
// leaves space for the terminator.
void copyDescriptor(const std::string& name, ViChar desc[])
{
    const std::size_t length = std::min<std::size_t>(name.size(), VI_FIND_BUFLEN - 1);
    std::copy_n(name.data(), length, desc);
    desc[length] = '\0';
}

// Calls on a handle that is not an instrument session.
ViStatus notAnInstrument(ViObject vi)
{
    SessionRegistry& sessions = registry();
    // A live handle of another kind gets "not supported", an unknown one "invalid object". The
    // caller already holds registryMutex, which must not be locked twice by one thread.
    return sessions.resourceManager(vi) != nullptr || sessions.findList(vi) != nullptr
               ? VI_ERROR_NSUP_OPER
               : VI_ERROR_INV_OBJECT;
}

} // namespace

ViStatus VI_CALL openDefaultRM(ViPSession vi)
{
    if (vi == nullptr) {
        return VI_ERROR_INV_PARAMETER;
    }
    *vi = VI_NULL;
    // A machine with no USB bus at all still has a resource manager; it just finds nothing.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        context = nullptr;
    }
    const std::scoped_lock lock(registryMutex);
    *vi = registry().addResourceManager(context);
    return VI_SUCCESS;
}

ViStatus VI_CALL findRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                          ViChar desc[])
{
    const std::scoped_lock lock(registryMutex);
    ResourceManager* manager = registry().resourceManager(sesn);
    if (manager == nullptr) {
        return VI_ERROR_INV_OBJECT;
    }
    if (expr == nullptr) {
        return VI_ERROR_INV_EXPR;
    }
    // Checked before the scan, so a malformed expression fails without any bus traffic.
    if (const ViStatus status = checkExpression(expr); viFailed(status)) {
        return status;
    }
    std::vector<std::string> names;
    const UsbtmcScan scan(manager->context);
    for (const UsbtmcInterface& interface : scan.interfaces()) {
        if (matchesExpression(expr, interface.name)) {
            names.push_back(interface.name);
        }
    }
    // Set before the empty check: a search that matches nothing still reports a count of 0 beside
    // its error.
    if (retCnt != nullptr) {
        *retCnt = static_cast<ViUInt32>(names.size());
    }
    if (vi != nullptr) {
        *vi = VI_NULL;
    }
    if (names.empty()) {
        return VI_ERROR_RSRC_NFOUND;
    }
    // Has to come before names is moved into the find list below, after which its contents can't
    // be relied on.
    if (desc != nullptr) {
        copyDescriptor(names.front(), desc);
    }
    const ViFindList list = registry().addFindList(sesn, std::move(names));
    if (vi != nullptr) {
        *vi = list;
    }
    return VI_SUCCESS;
}

ViStatus VI_CALL findNext(ViFindList vi, ViChar desc[])
{
    const std::scoped_lock lock(registryMutex);
    FindList* list = registry().findList(vi);
    if (list == nullptr) {
        return VI_ERROR_INV_OBJECT;
    }
    // next is the index of the name to hand out. With three names and next at 2, this call gives
    // the last one and leaves 3, and later calls find nothing.
    if (list->next >= list->names.size()) {
        return VI_ERROR_RSRC_NFOUND;
    }
    if (desc != nullptr) {
        copyDescriptor(list->names[list->next], desc);
    }
    ++list->next;
    return VI_SUCCESS;
}

// Lock modes and the open time-out do not apply: a claimed interface is exclusive anyway.
ViStatus VI_CALL open(ViSession sesn, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi)
{
    if (vi == nullptr) {
        return VI_ERROR_INV_PARAMETER;
    }
    *vi = VI_NULL;
    const std::scoped_lock lock(registryMutex);
    ResourceManager* manager = registry().resourceManager(sesn);
    if (manager == nullptr) {
        return VI_ERROR_INV_OBJECT;
    }
    if (name == nullptr || !isResourceName(name)) {
        return VI_ERROR_INV_RSRC_NAME;
    }
    // found points into this scan's list, so the scan must outlive the opening of the instrument
    // below.
    const UsbtmcScan scan(manager->context);
    const auto& interfaces = scan.interfaces();
    const auto found = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& entry) {
        return sameResource(name, entry.name);
    });
    if (found == interfaces.end()) {
        return VI_ERROR_RSRC_NFOUND;
    }
    std::unique_ptr<UsbtmcInstrument> instrument;
    const ViStatus status = UsbtmcInstrument::open(*found, instrument);
    if (viFailed(status)) {
        return status;
    }
    *vi = registry().addInstrument(sesn, std::move(instrument));
    return VI_SUCCESS;
}

ViStatus VI_CALL close(ViObject vi)
{
    if (vi == VI_NULL) {
        return VI_WARN_NULL_OBJECT;
    }
    const std::scoped_lock lock(registryMutex);
    return registry().close(vi) ? VI_SUCCESS : VI_ERROR_INV_OBJECT;
}

ViStatus VI_CALL vPrintf(ViSession vi, ViConstString writeFmt, ViVAList params)
{
    const std::scoped_lock lock(registryMutex);
    InstrumentSession* session = registry().instrument(vi);
    if (session == nullptr) {
        return notAnInstrument(vi);
    }
    // The whole message is built before any of it is sent, so a format error never leaves half a
    // command at the instrument.
    const FormattedWrite formatted = formatWrite(writeFmt, params);
    if (viFailed(formatted.status)) {
        return formatted.status;
    }
    return session->instrument->write(formatted.bytes, formatted.endOfMessage);
}

ViStatus VI_CALL vScanf(ViSession vi, ViConstString readFmt, ViVAList params)
{
    const std::scoped_lock lock(registryMutex);
    InstrumentSession* session = registry().instrument(vi);
    if (session == nullptr) {
        return notAnInstrument(vi);
    }
    // Parsed before the read: a bad format then leaves the instrument's answer unread, and the
    // target's size limits how much is asked for.
    const ParsedRead parsed = parseReadFormat(readFmt, params);
    if (viFailed(parsed.status)) {
        return parsed.status;
    }
    const auto answer = session->instrument->read(parsed.target.maxCharacters());
    // A failed read stores nothing, so the caller's buffer keeps what it held.
    if (!viFailed(answer.status)) {
        storeText(parsed.target, answer.data);
    }
    return answer.status;
}

} // namespace usbtmc
