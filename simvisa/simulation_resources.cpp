// Resource manager, search, open and close.
#include "simulation.h"

#include "call_log.h"
#include "config_file.h"
#include "resource_names.h"

#include <cstdio>
#include <cstring>

namespace {

// The caller's descriptor buffer is VI_FIND_BUFLEN bytes, NUL included.
void writeDescriptor(ViChar* descriptor, const std::string& name, std::string& logged)
{
    // One place is kept for the NUL, so a name of VI_FIND_BUFLEN characters or more loses its
    // tail. The logged text is cut the same way and is set even when the caller passes no buffer.
    const std::size_t length = std::min<std::size_t>(name.size(), VI_FIND_BUFLEN - 1);
    logged = name.substr(0, length);
    if (descriptor != nullptr) {
        std::memcpy(descriptor, name.data(), length);
        descriptor[length] = '\0';
    }
}

} // namespace

// Builds a complete manager locally and registers it only when nothing has stopped the call, so a
// failure leaves no trace in the registry. A configuration error is reported ahead of a null
// output pointer. On failure the caller's variable is left as it was, while the log shows VI_NULL.
ViStatus Simulation::openDefaultRM(ViPSession out)
{
    CallLogLine line("viOpenDefaultRM");
    ConfigLoad load = loadConfigFromEnvironment();
    ViStatus status = VI_SUCCESS;
    ViSession handle = VI_NULL;
    if (!load.error.empty()) {
        std::fprintf(stderr, "simulated VISA library: %s\n", load.error.c_str());
        status = VI_ERROR_SYSTEM_ERROR;
    } else if (out == nullptr) {
        status = VI_ERROR_INV_PARAMETER;
    } else {
        ResourceManager manager;
        // The plan belongs to this manager, so its counts start afresh, and this very call is the
        // first one counted.
        manager.faults = FaultPlan(load.config.faults);
        const InjectedStatus injected = manager.faults.countCall(Operation::OpenDefaultRM);
        if (injected.stopsCall()) {
            status = *injected.status;
        } else {
            status = injected.after(VI_SUCCESS);
            for (InstrumentConfig& instrument : load.config.instruments) {
                // The index is the size before the instrument is added, and the name is read
                // before the move. Of two names differing only in case, the first keeps the entry.
                manager.instrumentByName.emplace(lowerCase(instrument.resourceName),
                                                 manager.instruments.size());
                manager.instruments.emplace_back(std::move(instrument), load.config.timeout);
            }
            // Moved last because the loop above still reads the instruments and the time-out from
            // it.
            manager.config = std::move(load.config);
            handle = m_registry.addManager(std::move(manager));
            *out = handle;
        }
    }
    line.number("out", handle).write(status);
    return status;
}

ViStatus Simulation::findRsrc(ViSession session, ViConstString expression, ViPFindList list,
                              ViPUInt32 count, ViChar* descriptor)
{
    CallLogLine line("viFindRsrc");
    line.number("vi", session).hex("expr", expression != nullptr ? expression : "");
    ViStatus status = VI_SUCCESS;
    ViFindList handle = VI_NULL;
    std::vector<std::string> matches;
    std::string written;
    ResourceManager* manager = m_registry.manager(session);
    InjectedStatus injected;
    if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = manager->faults.countCall(Operation::FindRsrc)).stopsCall()) {
        status = *injected.status;
    } else if (expression == nullptr || !isSupportedExpression(expression)) {
        status = VI_ERROR_INV_EXPR;
    } else {
        // Matches keep the configured order, which is the order the caller receives them in.
        for (const SimInstrument& instrument : manager->instruments) {
            if (matchesExpression(expression, instrument.config().resourceName)) {
                matches.push_back(instrument.config().resourceName);
            }
        }
        status = matches.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
    }
    // Taken before the list is moved into the registry below. Any error leaves the list empty, so
    // the caller's count becomes 0.
    const auto found = static_cast<ViUInt32>(matches.size());
    if (status == VI_SUCCESS) {
        // Success implies at least one match, which front() needs, and it must be read before the
        // move.
        writeDescriptor(descriptor, matches.front(), written);
        if (list != nullptr) {
            handle = m_registry.addFindList(session, std::move(matches));
            // Name 0 has just been handed out, so with three matches findNext gives names 1 and 2
            // and then VI_ERROR_RSRC_NFOUND. A caller that passes no list pointer gets only the
            // first name, and no find list is created.
            m_registry.findList(handle)->next = 1;
            *list = handle;
        }
    }
    if (count != nullptr) {
        *count = found;
    }
    status = injected.after(status);
    line.number("out", handle).number("count", found).hex("data", written).write(status);
    return status;
}

ViStatus Simulation::findNext(ViFindList list, ViChar* descriptor)
{
    CallLogLine line("viFindNext");
    line.number("vi", list);
    ViStatus status = VI_SUCCESS;
    std::string written;
    FindList* found = m_registry.findList(list);
    InjectedStatus injected;
    if (found == nullptr) {
        // The owner is used without a null test, which relies on a registered find list having a
        // live manager.
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = m_registry.owner(list)->faults.countCall(Operation::FindNext))
                   .stopsCall()) {
        // The position does not move when the call is stopped, so a repeated call still gets the
        // name that was due.
        status = *injected.status;
    } else if (found->next >= found->names.size()) {
        // The position stays at the end, so further calls keep giving this status until the list
        // is closed.
        status = VI_ERROR_RSRC_NFOUND;
    } else {
        writeDescriptor(descriptor, found->names[found->next++], written);
    }
    status = injected.after(status);
    line.hex("data", written).write(status);
    return status;
}

ViStatus Simulation::open(ViSession session, ViConstRsrc name, ViPSession out)
{
    CallLogLine line("viOpen");
    line.number("vi", session).hex("data", name != nullptr ? name : "");
    ViStatus status = VI_SUCCESS;
    ViSession handle = VI_NULL;
    ResourceManager* manager = m_registry.manager(session);
    InjectedStatus injected;
    std::size_t index = 0;
    // A null output pointer or a bad manager handle is turned away before the call is counted, so
    // neither uses up a step of the fault plan.
    if (out == nullptr) {
        status = VI_ERROR_INV_PARAMETER;
    } else if (manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = manager->faults.countCall(Operation::Open)).stopsCall()) {
        // An injected stop comes ahead of the name checks, so it applies even to a malformed name.
        status = *injected.status;
    } else if (name == nullptr || !isWellFormedResourceName(name)) {
        status = VI_ERROR_INV_RSRC_NAME;
    } else {
        // Lower-cased just as the index was filled, so the case of the name does not matter.
        const auto found = manager->instrumentByName.find(lowerCase(name));
        if (found == manager->instrumentByName.end()) {
            status = VI_ERROR_RSRC_NFOUND;
        } else {
            index = found->second;
            // The instrument exists but is configured to refuse; its status is returned and no
            // session is made.
            if (const auto failure = manager->instruments[index].config().openFailure) {
                status = *failure;
            }
        }
    }
    // The session stores the instrument's index within its manager, which instrumentSession later
    // uses to find it again.
    if (status == VI_SUCCESS) {
        handle = m_registry.addSession(session, index);
    }
    // Written on failure too, so the caller is left with VI_NULL and not a stale handle.
    if (out != nullptr) {
        *out = handle;
    }
    status = injected.after(status);
    line.number("out", handle).write(status);
    return status;
}

ViStatus Simulation::close(ViObject object)
{
    CallLogLine line("viClose");
    line.number("vi", object);
    ViStatus status = VI_SUCCESS;
    InjectedStatus injected;
    // Closing the null handle is only a warning; it has no manager, so it is not counted.
    if (object == VI_NULL) {
        status = VI_WARN_NULL_OBJECT;
    } else if (ResourceManager* manager = m_registry.owner(object); manager == nullptr) {
        status = VI_ERROR_INV_OBJECT;
    } else if ((injected = manager->faults.countCall(Operation::Close)).stopsCall()) {
        // A stopped close leaves the object registered, so its handle still works and can be
        // closed again.
        status = *injected.status;
    } else {
        // The owner lookup accepts managers, sessions and find lists alike, so this one call
        // serves each kind of handle.
        m_registry.close(object);
    }
    status = injected.after(status);
    line.write(status);
    return status;
}
