// Formatted write and read on an instrument session.
#include "visa_server.h"

#include "call_log.h"
#include "read_format.h"
#include "write_format.h"

VisaServer::Target VisaServer::instrumentSession(ViSession session, Operation operation)
{
    Target target;
    InstrumentSession* found = m_handles.session(session);
    if (found == nullptr) {
        // A resource manager or find list is a live object, just not one that does I/O.
        target.status =
            m_handles.owner(session) != nullptr ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
        return target;
    }
    target.manager = m_handles.manager(found->manager);
    target.connection = found->connection.get();
    target.injected = target.manager->bus->countCall(operation);
    if (target.injected.stopsCall()) {
        target.status = *target.injected.status;
    }
    return target;
}

ViStatus VisaServer::vPrintf(ViSession session, ViConstString format, va_list* args)
{
    CallLogLine line(m_logVariable, "viVPrintf");
    line.number("vi", session).hex("fmt", format != nullptr ? format : "");
    std::string sent;
    Target target = instrumentSession(session, Operation::VPrintf);
    if (target.status == VI_SUCCESS) {
        FormattedWrite message = formatWrite(format, args);
        target.status = message.status;
        if (message.status == VI_SUCCESS) {
            target.status = target.connection->write(message.bytes, message.endOfMessage);
            if (!viFailed(target.status)) {
                sent = std::move(message.bytes);
            }
        }
    }
    target.status = target.injected.after(target.status);
    line.hex("data", sent).write(target.status);
    return target.status;
}

ViStatus VisaServer::vScanf(ViSession session, ViConstString format, va_list* args)
{
    CallLogLine line(m_logVariable, "viVScanf");
    line.number("vi", session).hex("fmt", format != nullptr ? format : "");
    std::string stored;
    Target target = instrumentSession(session, Operation::VScanf);
    if (target.status == VI_SUCCESS) {
        const ReadTarget into = takeReadTarget(format, args, target.manager->bus->readQuirks());
        target.status = into.status;
        if (into.status == VI_SUCCESS) {
            InstrumentConnection::ReadResult answer = target.connection->read(into.maxChars);
            target.status = answer.status;
            // A failed read stores nothing, so the caller's buffer keeps what it held.
            if (!viFailed(answer.status)) {
                answer.data.resize(storeRead(into, answer.data));
                stored = std::move(answer.data);
            }
        }
    }
    target.status = target.injected.after(target.status);
    line.hex("data", stored).write(target.status);
    return target.status;
}
