// Writes, reads and the other requests on an instrument session.
#include "visa_server.h"

#include "call_log.h"
#include "message_reader.h"
#include "read_format.h"
#include "session_io.h"
#include "write_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>

VisaServer::Target VisaServer::instrumentSession(const Held&, ViSession session,
                                                 Operation operation)
{
    Target target;
    target.session = m_handles.sharedSession(session);
    if (!target.session) {
        // A resource manager or find list is a live object, just not one that does I/O.
        target.status =
            m_handles.owner(session) != nullptr ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
        return target;
    }
    target.settings = target.session->settings;
    target.injected = target.session->bus->injectedFault(operation);
    if (target.injected.stopsCall()) {
        target.status = *target.injected.status;
    }
    return target;
}

// The lock is checked once, at the start. Another session that gains a lock later does not stop
// this call, even if it is still waiting for its turn.
VisaServer::Target VisaServer::unlockedSession(ViSession session, Operation operation)
{
    const Held held(m_mutex);
    Target target = instrumentSession(held, session, operation);
    // An injected status that stops the call is already in place and is not replaced by
    // VI_ERROR_RSRC_LOCKED.
    if (target.status == VI_SUCCESS && lockedOut(*target.session)) {
        target.status = VI_ERROR_RSRC_LOCKED;
    }
    return target;
}

// The caller's list may be read only once, so each reads a copy.
ViStatus VisaServer::vPrintf(ViSession session, ViConstString format, ViVAList args)
{
    // The copy also gives a real va_list to point at. On platforms where va_list is an array, the
    // parameter has decayed to a pointer and its address would have the wrong type.
    va_list copy;
    va_copy(copy, args);
    const ViStatus status = vPrintf(session, format, &copy);
    va_end(copy);
    return status;
}

ViStatus VisaServer::vScanf(ViSession session, ViConstString format, ViVAList args)
{
    // As in vPrintf: a true va_list whose address the private overload can take.
    va_list copy;
    va_copy(copy, args);
    const ViStatus status = vScanf(session, format, &copy);
    va_end(copy);
    return status;
}

ViStatus VisaServer::vPrintf(ViSession session, ViConstString format, va_list* args)
{
    CallLogLine line(m_logVariable, operationName(Operation::VPrintf));
    line.number("vi", session).hex("fmt", format != nullptr ? format : "");
    std::string sent;
    Target target = unlockedSession(session, Operation::VPrintf);
    if (target.status == VI_SUCCESS) {
        FormattedWrite message = formatWrite(format, args);
        target.status = message.status;
        if (message.status == VI_SUCCESS) {
            const SessionSettings& settings = target.settings;
            const IoTurn turn(*target.session);
            target.status = turn.status();
            if (target.status == VI_SUCCESS) {
                std::string& held = target.session->writeBuffer;
                if (!held.empty()) {
                    // What viBufWrite held back goes first, in the same message.
                    message.bytes.insert(0, held);
                    held.clear();
                }
                deviceDropsOutput(*target.session);
                target.status = turn.outcome(target.session->connection->write(
                    message.bytes, message.endOfMessage && settings.sendEnd, settings.timeout));
            }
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
    CallLogLine line(m_logVariable, operationName(Operation::VScanf));
    line.number("vi", session).hex("fmt", format != nullptr ? format : "");
    std::string stored;
    Target target = unlockedSession(session, Operation::VScanf);
    if (target.status == VI_SUCCESS) {
        const ReadTarget into = takeReadTarget(format, args, target.session->bus->readQuirks());
        target.status = into.status;
        if (into.status == VI_SUCCESS) {
            const IoTurn turn(*target.session);
            InstrumentConnection::ReadResult answer{turn.status(), {}};
            if (answer.status == VI_SUCCESS) {
                answer = readMessage(*target.session, target.settings, into.maxChars);
                answer.status = turn.outcome(answer.status);
                if (target.settings.readFlushOnAccess) {
                    discardReadBuffer(*target.session);
                }
            }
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

ViStatus VisaServer::write(ViSession session, ViConstBuf buffer, ViUInt32 count, ViPUInt32 written)
{
    CallLogLine line(m_logVariable, operationName(Operation::Write));
    line.number("vi", session);
    std::string_view sent;
    Target target = unlockedSession(session, Operation::Write);
    if (target.status == VI_SUCCESS && buffer == nullptr && count > 0) {
        target.status = VI_ERROR_INV_PARAMETER;
    }
    if (target.status == VI_SUCCESS) {
        const std::string_view bytes(reinterpret_cast<const char*>(buffer), buffer ? count : 0);
        const IoTurn turn(*target.session);
        target.status = turn.status();
        if (target.status == VI_SUCCESS) {
            // What went out before a failure is reported too: the caller may resend the rest.
            const InstrumentConnection::WriteCount outcome =
                writeOnTurn(*target.session, target.settings, bytes);
            target.status = turn.outcome(outcome.status);
            sent = bytes.substr(0, std::min(outcome.count, bytes.size()));
        }
    }
    if (written != nullptr && !target.injected.stopsCall()) {
        *written = static_cast<ViUInt32>(sent.size());
    }
    target.status = target.injected.after(target.status);
    line.hex("data", sent).number("count", sent.size()).write(target.status);
    return target.status;
}

ViStatus VisaServer::read(ViSession session, ViPBuf buffer, ViUInt32 count, ViPUInt32 got)
{
    return readCall(session, buffer, count, got, Operation::Read, readOnTurn);
}

ViStatus VisaServer::readCall(ViSession session, ViPBuf buffer, ViUInt32 count, ViPUInt32 got,
                              Operation operation, ReadOnTurn readUnderTurn)
{
    CallLogLine line(m_logVariable, operationName(operation));
    line.number("vi", session).number("count", count);
    Target target = unlockedSession(session, operation);
    if (target.status == VI_SUCCESS && buffer == nullptr && count > 0) {
        target.status = VI_ERROR_INV_PARAMETER;
    }
    std::size_t filled = 0;
    if (target.status == VI_SUCCESS) {
        const IoTurn turn(*target.session);
        target.status = turn.status();
        if (target.status == VI_SUCCESS) {
            const InstrumentConnection::ReadCount answer =
                readUnderTurn(*target.session, target.settings,
                              std::span(reinterpret_cast<char*>(buffer), buffer ? count : 0));
            target.status = turn.outcome(answer.status);
            // What came before a failure is the caller's too: the count says how much.
            filled = answer.count;
        }
    }
    if (got != nullptr && !target.injected.stopsCall()) {
        *got = static_cast<ViUInt32>(filled);
    }
    target.status = target.injected.after(target.status);
    line.hex("data", std::string_view(reinterpret_cast<const char*>(buffer), filled))
        .write(target.status);
    return target.status;
}

ViStatus VisaServer::clear(ViSession session)
{
    CallLogLine line(m_logVariable, operationName(Operation::Clear));
    line.number("vi", session);
    Target target = unlockedSession(session, Operation::Clear);
    if (target.status == VI_SUCCESS) {
        const IoTurn turn(*target.session);
        target.status = turn.status();
        if (target.status == VI_SUCCESS) {
            deviceDropsOutput(*target.session);
            // Dropped before the request is sent, so even if the clear fails the next read does
            // not return part of an old answer.
            target.session->pending.reset();
            target.status =
                turn.outcome(target.session->connection->clear(target.settings.timeout));
        }
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

ViStatus VisaServer::readSTB(ViSession session, ViPUInt16 statusByte)
{
    CallLogLine line(m_logVariable, operationName(Operation::ReadSTB));
    line.number("vi", session);
    std::uint8_t read = 0;
    Target target = unlockedSession(session, Operation::ReadSTB);
    if (target.status == VI_SUCCESS && statusByte == nullptr) {
        target.status = VI_ERROR_INV_PARAMETER;
    }
    if (target.status == VI_SUCCESS && !target.session->description.capabilities.statusByte) {
        target.status = VI_ERROR_NSUP_OPER;
    }
    if (target.status == VI_SUCCESS) {
        const IoTurn turn(*target.session);
        target.status = turn.status();
        if (target.status == VI_SUCCESS) {
            target.status = turn.outcome(
                target.session->connection->readStatusByte(read, target.settings.timeout));
        }
        if (!viFailed(target.status)) {
            *statusByte = read;
        }
    }
    target.status = target.injected.after(target.status);
    line.number("stb", read).write(target.status);
    return target.status;
}

ViStatus VisaServer::assertTrigger(ViSession session, ViUInt16 protocol)
{
    CallLogLine line(m_logVariable, operationName(Operation::AssertTrigger));
    line.number("vi", session).number("protocol", protocol);
    Target target = unlockedSession(session, Operation::AssertTrigger);
    if (target.status == VI_SUCCESS && protocol != VI_TRIG_PROT_DEFAULT) {
        target.status = VI_ERROR_INV_PROT; // one way to trigger: the bus's own
    }
    if (target.status == VI_SUCCESS && !target.session->description.capabilities.trigger) {
        target.status = VI_ERROR_NSUP_OPER;
    }
    if (target.status == VI_SUCCESS) {
        const IoTurn turn(*target.session);
        target.status = turn.status();
        if (target.status == VI_SUCCESS) {
            target.status =
                turn.outcome(target.session->connection->assertTrigger(target.settings.timeout));
        }
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

ViStatus VisaServer::flush(ViSession session, ViUInt16 mask)
{
    CallLogLine line(m_logVariable, operationName(Operation::Flush));
    line.number("vi", session).number("mask", mask);
    constexpr ViUInt16 kKnown = VI_READ_BUF | VI_WRITE_BUF | VI_READ_BUF_DISCARD |
                                VI_WRITE_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_OUT_BUF |
                                VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD;
    const auto both = [mask](ViUInt16 a, ViUInt16 b) { return (mask & a) != 0 && (mask & b) != 0; };
    Target target = unlockedSession(session, Operation::Flush);
    if (target.status == VI_SUCCESS &&
        (mask == 0 || (mask & ~kKnown) != 0 || both(VI_READ_BUF, VI_READ_BUF_DISCARD) ||
         both(VI_WRITE_BUF, VI_WRITE_BUF_DISCARD) || both(VI_IO_IN_BUF, VI_IO_IN_BUF_DISCARD) ||
         both(VI_IO_OUT_BUF, VI_IO_OUT_BUF_DISCARD))) {
        target.status = VI_ERROR_INV_MASK;
    }
    std::optional<IoTurn> turn;
    if (target.status == VI_SUCCESS) {
        turn.emplace(*target.session);
        target.status = turn->status();
    }
    std::string sent;
    if (target.status == VI_SUCCESS) {
        // The write buffer is what viBufWrite held back; the bus's own buffers (VI_IO_*) are
        // the transport's, below.
        if ((mask & VI_WRITE_BUF) != 0 && !target.session->writeBuffer.empty()) {
            target.status = turn->outcome(sendWriteBuffer(
                *target.session, target.settings, target.session->writeBuffer.size(), true, sent));
        } else if ((mask & VI_WRITE_BUF_DISCARD) != 0) {
            target.session->writeBuffer.clear();
        }
    }
    if (target.status == VI_SUCCESS) {
        // The read side is the session's receive buffer.
        if ((mask & VI_READ_BUF) != 0) {
            target.status =
                turn->outcome(discardRestOfMessage(*target.session, target.settings.timeout));
        } else if ((mask & (VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) != 0) {
            discardReadBuffer(*target.session);
        }
    }
    constexpr ViUInt16 kBusBuffers =
        VI_IO_IN_BUF | VI_IO_OUT_BUF | VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD;
    if (target.status == VI_SUCCESS && (mask & kBusBuffers) != 0) {
        target.status = turn->outcome(target.session->connection->flushBusBuffers(
            mask & kBusBuffers, target.settings.timeout));
    }
    target.status = target.injected.after(target.status);
    line.hex("sent", sent).write(target.status);
    return target.status;
}

ViStatus VisaServer::gpibControlREN(ViSession session, ViUInt16 mode)
{
    CallLogLine line(m_logVariable, operationName(Operation::GpibControlREN));
    line.number("vi", session).number("mode", mode);
    using enum RemoteRequest;
    // Each mode as the remote/local requests that make it, in order (USB488 and GPIB alike).
    std::array<RemoteRequest, 2> requests{};
    std::size_t requestCount = 0;
    const auto make = [&](std::initializer_list<RemoteRequest> list) {
        std::copy(list.begin(), list.end(), requests.begin());
        requestCount = list.size();
    };
    switch (mode) {
    case VI_GPIB_REN_DEASSERT:
        make({DeassertRen});
        break;
    case VI_GPIB_REN_ASSERT:
    case VI_GPIB_REN_ASSERT_ADDRESS:
        make({AssertRen});
        break;
    case VI_GPIB_REN_DEASSERT_GTL:
        make({GoToLocal, DeassertRen});
        break;
    case VI_GPIB_REN_ASSERT_LLO:
    case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
        make({AssertRen, LocalLockout});
        break;
    case VI_GPIB_REN_ADDRESS_GTL:
        make({GoToLocal});
        break;
    default:
        break;
    }
    Target target = unlockedSession(session, Operation::GpibControlREN);
    if (target.status == VI_SUCCESS && requestCount == 0) {
        target.status = VI_ERROR_INV_MODE;
    }
    if (target.status == VI_SUCCESS && !target.session->description.capabilities.remoteLocal) {
        target.status = VI_ERROR_NSUP_OPER;
    }
    std::optional<IoTurn> turn;
    if (target.status == VI_SUCCESS) {
        turn.emplace(*target.session);
        target.status = turn->status();
    }
    for (std::size_t i = 0; i < requestCount && target.status == VI_SUCCESS; ++i) {
        target.status =
            turn->outcome(target.session->connection->remote(requests[i], target.settings.timeout));
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}
