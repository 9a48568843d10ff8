/*
 * Exercises VISA service-request events against a USB488 instrument and reports each result
 * through check. The tests share one open session and run in order: events taken from the queue,
 * then a handler callback, then ordinary queries once events are off. Closing a session under a
 * waiting thread uses a second session of its own, and a plain instrument must then refuse the
 * event. Since the session is shared, a test has to read its answers and clear the enable masks,
 * or the next one would see stale status bits.
 */
#include "guest_events.h"

#include "guest_report.h"
#include "library_server.h"
#include "visa_entry_points.h"
#include "visa_extended_api.h"
#include "visa_status.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Backend = VisaEntryPoints<libraryServer>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for any request here to come; reached only when one never does.
constexpr ViUInt32 kEventWait = 3000;
// Single bits of the status byte, so expected values are built by OR: a request for a waiting
// answer reads 0x40 | 0x10 = 0x50. *SRE takes the same bits in decimal, 16 for 0x10 and 32 for
// 0x20.
constexpr std::uint16_t kMessageAvailable = 0x10;
constexpr std::uint16_t kEventSummary = 0x20;
constexpr std::uint16_t kRequestService = 0x40;
// What a close may take to end a wait on another thread: prompt, well below any time-out.
constexpr auto kPromptly = 1000ms;

ViStatus write(ViSession vi, const std::string& text)
{
    ViUInt32 count = 0;
    return Backend::viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                            static_cast<ViUInt32>(text.size()), &count);
}

// Returns at most 256 bytes, cut to the count the library reports. The read's status is dropped,
// so a count left at 0 shows up to the caller as an empty string.
std::string read(ViSession vi)
{
    std::string buffer(256, '\0');
    ViUInt32 count = 0;
    Backend::viRead(vi, reinterpret_cast<ViBuf>(buffer.data()),
                    static_cast<ViUInt32>(buffer.size()), &count);
    buffer.resize(count);
    return buffer;
}

std::uint16_t statusByte(ViSession vi, ViStatus& status)
{
    ViUInt16 byte = 0;
    status = Backend::viReadSTB(vi, &byte);
    return byte;
}

// The buffer holds the longest 16-bit value, "0xFFFF" and its terminator, in 7 of its 8 bytes.
std::string hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The instrument as a test leaves it: nothing enabled to request service, nothing waiting.
void quiet(ViSession vi)
{
    // *CLS clears the recorded events but not the enable masks, so both masks are set to 0
    // explicitly.
    write(vi, "*SRE 0;*ESE 0;*CLS\n");
}

// Shared between the handler and the test that waits for it; the mutex guards the fields, and
// changed signals that calls has gone up.
struct Handled {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    ViEventType type = 0;
    std::uint16_t statusByte = 0;
    ViStatus readStatus = VI_SUCCESS;
};

ViStatus BENCHTALK_VI_HANDLER_CALL onRequest(ViSession vi, ViEventType type, ViEvent,
                                             ViAddr userHandle)
{
    auto& handled = *static_cast<Handled*>(userHandle);
    // A handler may call the library: the status byte read here is the request's.
    ViStatus status = VI_SUCCESS;
    // Read before the lock is taken, so the mutex is not held during a library call.
    const std::uint16_t byte = statusByte(vi, status);
    const std::lock_guard<std::mutex> held(handled.mutex);
    ++handled.calls;
    handled.type = type;
    handled.statusByte = byte;
    handled.readStatus = status;
    handled.changed.notify_all();
    return VI_SUCCESS;
}

void checkQueue(ViSession vi)
{
    quiet(vi);
    // Enabled before the mask and the query are sent, so the request they cause finds the queue
    // already listening.
    ViStatus status = Backend::viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
    check("the event is enabled for the queue", status == VI_SUCCESS, statusName(status));
    write(vi, "*SRE 16\n");
    write(vi, "*IDN?\n");
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    status = Backend::viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, kEventWait, &type, &context);
    check("an answer waiting raises a service request (*SRE 16), taken from the queue",
          status == VI_SUCCESS && type == VI_EVENT_SERVICE_REQ, statusName(status));
    if (status == VI_SUCCESS) {
        // A successful wait hands over an event context, which the caller must close.
        Backend::viClose(context);
    }
    // Reading the status byte clears RQS, while MAV stays as long as the answer is unread: 0x50
    // first, then 0x10. Both reads must therefore come before the answer is fetched.
    const std::uint16_t first = statusByte(vi, status);
    ViStatus again = VI_SUCCESS;
    const std::uint16_t second = statusByte(vi, again);
    check("the status byte after the request has RQS and MAV; the next has MAV alone",
          status == VI_SUCCESS && first == (kRequestService | kMessageAvailable) &&
              again == VI_SUCCESS && second == kMessageAvailable,
          statusName(status) + " " + hex(first) + ", then " + statusName(again) + " " +
              hex(second));
    // Taking the answer drops MAV; otherwise the exact comparison with 0x60 below would fail.
    const std::string identity = read(vi);

    // A slow operation: *OPC sets OPC when it completes, which *ESE 1 and *SRE 32 turn into a
    // request, long after the command went out.
    write(vi, "*ESE 1;*SRE 32\n");
    // Started before the command goes out, so a request raised at once, not on completion, would
    // fall short of the 250 ms bound.
    const auto started = Clock::now();
    write(vi, "BUSY 300;*OPC\n");
    status = Backend::viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, kEventWait, &type, &context);
    const auto waited = Clock::now() - started;
    if (status == VI_SUCCESS) {
        Backend::viClose(context);
    }
    // Must precede *ESR?, which clears the event register and with it the summary bit.
    const std::uint16_t opc = statusByte(vi, again);
    write(vi, "*ESR?\n");
    const std::string events = read(vi);
    check("*OPC after a slow operation raises a request when it completes (*ESE 1; *SRE 32)",
          status == VI_SUCCESS && waited >= 250ms && again == VI_SUCCESS &&
              opc == (kRequestService | kEventSummary) && events == "1\n",
          statusName(status) + " after " + milliseconds(waited) + ", status byte " + hex(opc) +
              ", *ESR? " + shownText(events) + ", *IDN? " + shownText(identity));

    // A time-out of 0 only looks at what is already queued. The *ESR? answer raised nothing,
    // because *SRE 32 replaced the earlier mask of 16.
    status = Backend::viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &context);
    check("no request is left on the queue", status == VI_ERROR_TMO, statusName(status));
    status = Backend::viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_ALL_MECH);
    quiet(vi);
    check("the event is disabled", status == VI_SUCCESS, statusName(status));
}

void checkHandler(ViSession vi)
{
    quiet(vi);
    Handled handled;
    // The handler has to be installed before VI_HNDLR is enabled. It is given the address of a
    // local, so it must be uninstalled before this function returns.
    ViStatus status = Backend::viInstallHandler(vi, VI_EVENT_SERVICE_REQ, onRequest, &handled);
    const ViStatus enabled = Backend::viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL);
    write(vi, "*SRE 16;*IDN?\n");
    {
        // The wait releases the mutex so the handler can record its call. The predicate also
        // covers a handler that ran before the wait began; on a time-out calls is still 0 and the
        // check fails instead of hanging.
        std::unique_lock<std::mutex> held(handled.mutex);
        handled.changed.wait_for(held, std::chrono::milliseconds{kEventWait},
                                 [&] { return handled.calls > 0; });
    }
    const std::lock_guard<std::mutex> held(handled.mutex);
    check("a handler runs for the request and reads its status byte, RQS set",
          status == VI_SUCCESS && enabled == VI_SUCCESS && handled.calls == 1 &&
              handled.type == VI_EVENT_SERVICE_REQ && handled.readStatus == VI_SUCCESS &&
              handled.statusByte == (kRequestService | kMessageAvailable),
          statusName(status) + " " + statusName(enabled) + ", " + std::to_string(handled.calls) +
              " calls, status byte " + hex(handled.statusByte));
    read(vi);
    Backend::viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR);
    // The same function and user handle as at installation pick out which handler to remove.
    status = Backend::viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, onRequest, &handled);
    check("the handler is uninstalled", status == VI_SUCCESS, statusName(status));
    quiet(vi);
}

// With the watch stopped, the interrupt endpoint is read for the status byte alone again.
void checkAfterDisable(ViSession vi)
{
    write(vi, "*IDN?\n");
    ViStatus status = VI_SUCCESS;
    std::uint16_t byte = 0;
    // The answer may not be ready at the first read, so up to 50 are made: 0x00 then 0x10 ends the
    // loop after two. A failed read ends it too, and its status then fails the check.
    for (int tries = 0; tries < 50 && status == VI_SUCCESS && byte != kMessageAvailable; ++tries) {
        byte = statusByte(vi, status);
    }
    const std::string answer = read(vi);
    check("after the event is disabled the status byte and queries work as before",
          status == VI_SUCCESS && byte == kMessageAvailable && !answer.empty(),
          statusName(status) + " " + hex(byte) + " " + shownText(answer));
}

void checkCloseWhileWaiting(ViSession rm, const std::string& descriptor)
{
    // A session of its own, so closing it leaves the caller's usable.
    ViSession vi = VI_NULL;
    ViStatus status = Backend::viOpen(rm, descriptor.c_str(), VI_NULL, VI_NULL, &vi);
    Backend::viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
    ViStatus waited = VI_SUCCESS;
    Clock::time_point ended;
    std::thread waiter([&] {
        ViEventType type = 0;
        ViEvent context = VI_NULL;
        waited = Backend::viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, &type, &context);
        ended = Clock::now();
    });
    // Gives the other thread time to enter its wait, so that the close meets a wait under way.
    std::this_thread::sleep_for(100ms);
    const auto closed = Clock::now();
    const ViStatus closing = Backend::viClose(vi);
    // The waiter writes waited and ended, so they may be read only after the join.
    waiter.join();
    check("a close from another thread ends a wait for ever at once",
          status == VI_SUCCESS && closing == VI_SUCCESS && viFailed(waited) &&
              ended - closed < kPromptly,
          statusName(waited) + " after " + milliseconds(ended - closed));
}

} // namespace

void checkServiceRequests(const std::string& descriptor, const std::string& plainDescriptor)
{
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ViStatus status = Backend::viOpenDefaultRM(&rm);
    if (status == VI_SUCCESS) {
        status = Backend::viOpen(rm, descriptor.c_str(), VI_NULL, VI_NULL, &vi);
    }
    check("the USB488 instrument opens for its service requests", status == VI_SUCCESS,
          statusName(status));
    // Without a session none of the tests can run; the failure is already reported.
    if (status != VI_SUCCESS) {
        Backend::viClose(rm);
        return;
    }
    checkQueue(vi);
    checkHandler(vi);
    checkAfterDisable(vi);
    checkCloseWhileWaiting(rm, descriptor);
    Backend::viClose(vi);

    ViSession plain = VI_NULL;
    status = Backend::viOpen(rm, plainDescriptor.c_str(), VI_NULL, VI_NULL, &plain);
    // Opening must succeed and only the enable fail, so the check tells a refused event from an
    // instrument that is not there.
    const ViStatus enabled = Backend::viEnableEvent(plain, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
    check("the plain instrument refuses the event",
          status == VI_SUCCESS && enabled == VI_ERROR_NSUP_OPER,
          statusName(status) + " " + statusName(enabled));
    Backend::viClose(rm);
}
