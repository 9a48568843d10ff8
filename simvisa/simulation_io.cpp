// Formatted write and read on an instrument session.
#include "simulation.h"

#include "call_log.h"
#include "read_format.h"
#include "write_format.h"

#include <thread>

// Resolves a handle to its session, then the manager, then the instrument by index. The call is
// counted only once the handle proves valid, so bad handles do not advance the fault plan. The
// pointers lead into the registry's own objects and are meant for the current call only.
Simulation::Target Simulation::instrumentSession(ViSession session, Operation operation)
{
    Target target;
    const InstrumentSession* found = m_registry.session(session);
    if (found == nullptr) {
        // A resource manager or find list is a live object, just not one that does I/O.
        target.status =
            m_registry.owner(session) != nullptr ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
        return target;
    }
    target.manager = m_registry.manager(found->manager);
    target.instrument = &target.manager->instruments[found->instrument];
    target.injected = target.manager->faults.countCall(operation);
    // The pointers are already set here, so callers must test the status, not the pointers, before
    // touching the instrument.
    if (target.injected.stopsCall()) {
        target.status = *target.injected.status;
    }
    return target;
}

ViStatus Simulation::vPrintf(ViSession session, ViConstString format, va_list* args)
{
    CallLogLine line("viVPrintf");
    line.number("vi", session).hex("fmt", format != nullptr ? format : "");
    std::string sent;
    Target target = instrumentSession(session, Operation::VPrintf);
    // A stopped call skips formatting too, so none of the caller's arguments are consumed.
    if (target.status == VI_SUCCESS) {
        FormattedMessage message = formatMessage(format, args);
        target.status = message.status;
        // Nothing is sent unless the whole message formats, so the instrument does not see half a
        // command. The bytes are moved into the log text only after the instrument has received
        // them.
        if (message.status == VI_SUCCESS) {
            target.instrument->receive(message.bytes);
            sent = std::move(message.bytes);
        }
    }
    // Applied last, when the instrument may already have acted, so the log shows the same status
    // the caller gets.
    target.status = target.injected.after(target.status);
    line.hex("data", sent).write(target.status);
    return target.status;
}

ViStatus Simulation::vScanf(ViSession session, ViConstString format, va_list* args)
{
    CallLogLine line("viVScanf");
    line.number("vi", session).hex("fmt", format != nullptr ? format : "");
    std::string stored;
    Target target = instrumentSession(session, Operation::VScanf);
    if (target.status == VI_SUCCESS) {
        // The format must be parsed before the argument list is touched, since it decides which
        // arguments are taken.
        const auto readFormat = parseReadFormat(format);
        if (!readFormat) {
            target.status = VI_ERROR_NSUP_FMT;
        } else {
            const SimConfig& config = target.manager->config;
            const ReadTarget into =
                takeReadTarget(*readFormat, args, config.hashCount, config.width);
            target.status = into.status;
            if (into.status == VI_SUCCESS) {
                // The answer is taken only once the destination is accepted; a bad format or
                // target leaves it queued for a later read.
                if (const auto answer = target.instrument->takeAnswer()) {
                    const StoredAnswer result = storeAnswer(*answer, into);
                    // The log shows what reached the caller: if 6 of 10 characters were stored,
                    // those 6 are logged and the status is VI_SUCCESS_MAX_CNT.
                    stored = answer->substr(0, result.stored);
                    target.status = result.truncated ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
                } else {
                    // Nothing to read: a real bus waits out the whole time-out before giving up.
                    std::this_thread::sleep_for(target.instrument->timeout());
                    target.status = VI_ERROR_TMO;
                }
            }
        }
    }
    target.status = target.injected.after(target.status);
    line.hex("data", stored).write(target.status);
    return target.status;
}
