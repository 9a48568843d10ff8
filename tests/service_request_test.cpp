// Service requests on the simulated library, loaded as a client loads it: the status model
// raising them, the queue and the handlers taking them, and each edge case its standard status.
#include "all_operations.h"
#include "sim_harness.h"
#include "visa_extended_api.h"
#include "visa_operations.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both names also go into the configuration that SetUp writes, so the simulated instruments and
// the viOpen calls cannot drift apart. kPlain is the one configured usbtmc_only, the case without
// service requests.
constexpr const char* kMeter = "USB0::0x5A5A::0x00FF::SRQ0001::INSTR";
constexpr const char* kPlain = "USB0::0x5A5A::0x00FF::PLAIN01::INSTR";
constexpr ViUInt32 kLongWait = 10000; // ms: only ever reached when something is broken

using Library = AllOperations;

// The function-local static is built on first use and then shared by every test in the process. It
// hands out a mutable reference because SetUp has to call load on it.
Library& library()
{
    static Library loaded;
    return loaded;
}

// Const access for the tests: they call through the loaded library but cannot reload or alter it.
const Library& visa()
{
    return library();
}

// Gives each test its own resource manager session and an open session to kMeter. A session to
// kPlain is left to the test that needs one.
class ServiceRequests : public ::testing::Test {
  protected:
    // The instruments are configured before any session is opened on them. A failed assertion here
    // makes GoogleTest skip the test body, yet TearDown still runs, so m_rm may still be VI_NULL
    // there.
    void SetUp() override
    {
        m_harness.configure(std::string("instrument ") + kMeter +
                            "\n  opc_delay_ms 20\n"
                            "instrument " +
                            kPlain + "\n  usbtmc_only\n");
        // The short circuit loads the library once per process: later tests find the handle set
        // and go straight to opening sessions.
        ASSERT_TRUE(library().handle != nullptr || library().load(BENCHTALK_SIMULATED_LIBRARY))
            << dlerror();
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
        ASSERT_EQ(visa().viOpen(m_rm, kMeter, VI_NO_LOCK, 0, &m_vi), VI_SUCCESS);
    }
    // Closing the resource manager session also closes the sessions opened through it, so tests
    // need not close m_vi or their own. Tests that have already closed m_vi therefore cause no
    // second close.
    void TearDown() override { visa().viClose(m_rm); }

    // Sends exactly text.size() bytes, so the caller supplies the newline. The assertion returns
    // from this helper alone: after a failure the test is marked failed but carries on.
    void write(ViSession vi, const std::string& text)
    {
        ViUInt32 written = 0;
        ASSERT_EQ(visa().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                 static_cast<ViUInt32>(text.size()), &written),
                  VI_SUCCESS)
            << text;
    }
    // Takes one answer per call. VI_SUCCESS means the message ended within the buffer; an answer
    // that filled all 256 bytes first would report a different status and fail here. The string is
    // cut by the count, not by a terminator.
    std::string read(ViSession vi)
    {
        std::array<ViUInt8, 256> buffer{};
        ViUInt32 got = 0;
        EXPECT_EQ(visa().viRead(vi, buffer.data(), buffer.size(), &got), VI_SUCCESS);
        return {reinterpret_cast<const char*>(buffer.data()), got};
    }
    ViUInt16 statusByte(ViSession vi)
    {
        // Starts at a value no poll gives, so a failed call cannot pass for the 0x00 that some
        // tests expect.
        ViUInt16 stb = 0xFFFF;
        EXPECT_EQ(visa().viReadSTB(vi, &stb), VI_SUCCESS);
        return stb;
    }
    // Status as text, so a failure names it.
    static std::string wait(ViSession vi, ViUInt32 timeout, ViEventType type = VI_EVENT_SERVICE_REQ)
    {
        ViEventType got = 0;
        ViEvent context = VI_NULL;
        const ViStatus status = visa().viWaitOnEvent(vi, type, timeout, &got, &context);
        // Warnings and the other success codes also deliver an event, for example
        // VI_WARN_QUEUE_OVERFLOW, so each of them brings a context that has to be closed.
        if (!viFailed(status)) {
            EXPECT_EQ(got, VI_EVENT_SERVICE_REQ);
            EXPECT_EQ(visa().viClose(context), VI_SUCCESS);
        }
        return statusName(status);
    }

    // Destroyed with the fixture, after TearDown, so the simulated setup outlives the sessions.
    SimHarness m_harness{"srq"};
    ViSession m_rm = VI_NULL;
    ViSession m_vi = VI_NULL;
};

// One step and the status the standard gives it, run in order on a fresh session.
struct Step {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each gets all three
    // sessions and picks the one it tests.
    ViStatus (*call)(ViSession rm, ViSession meter, ViSession plain);
    ViStatus expected;
};

// A valid handler address and nothing more: both steps that pass it expect an error, so it never
// gets installed.
ViStatus BENCHTALK_VI_HANDLER_CALL noteEvent(ViSession, ViEventType, ViEvent, ViAddr)
{
    return VI_SUCCESS;
}

// The steps share state, so their order matters. The queue is enabled in the third step and stays
// on until every event is disabled near the end; that is why waits in between time out instead of
// giving VI_ERROR_NENABLED. A new step must leave that state as the following ones expect it.
const Step kSteps[] = {
    {"a wait before anything is enabled",
     [](ViSession, ViSession vi, ViSession) {
         ViEventType type = 0;
         ViEvent context = 0;
         return visa().viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &context);
     },
     VI_ERROR_NENABLED},
    {"disabling what is off",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE);
     },
     VI_SUCCESS_EVENT_DIS},
    {"enabling the queue",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
     },
     VI_SUCCESS},
    {"enabling it twice",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
     },
     VI_SUCCESS_EVENT_EN},
    {"a time-out of 0 with nothing queued",
     [](ViSession, ViSession vi, ViSession) {
         ViEventType type = 0;
         ViEvent context = 0;
         return visa().viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, VI_TMO_IMMEDIATE, &type, &context);
     },
     VI_ERROR_TMO},
    {"every enabled event at once, for waiting",
     [](ViSession, ViSession vi, ViSession) {
         ViEventType type = 0;
         ViEvent context = 0;
         return visa().viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, 0, &type, &context);
     },
     VI_ERROR_TMO},
    {"but not for enabling",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viEnableEvent(vi, VI_ALL_ENABLED_EVENTS, VI_QUEUE, VI_NULL);
     },
     VI_ERROR_INV_EVENT},
    {"an event this library never raises",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_QUEUE, VI_NULL);
     },
     VI_ERROR_INV_EVENT},
    {"both ways of handling at once",
     [](ViSession, ViSession vi, ViSession) {
         // These two contradict each other. Combining VI_HNDLR with VI_QUEUE is accepted, as
         // AHandlerMayCloseItsOwnSession shows.
         return visa().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR | VI_SUSPEND_HNDLR,
                                     VI_NULL);
     },
     VI_ERROR_INV_MECH},
    {"a filter context, which must be VI_NULL",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, 1);
     },
     VI_ERROR_INV_CONTEXT},
    {"handlers enabled with none installed",
     [](ViSession, ViSession vi, ViSession) {
         // Hence the order in the handler tests below: install first, then enable.
         return visa().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL);
     },
     VI_ERROR_HNDLR_NINSTALLED},
    {"a null handler",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viInstallHandler(vi, VI_EVENT_SERVICE_REQ, nullptr, nullptr);
     },
     VI_ERROR_INV_HNDLR_REF},
    {"uninstalling one never installed",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, noteEvent, nullptr);
     },
     VI_ERROR_INV_HNDLR_REF},
    {"the resource manager has no events",
     [](ViSession rm, ViSession, ViSession) {
         return visa().viEnableEvent(rm, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
     },
     VI_ERROR_NSUP_OPER},
    {"a plain USBTMC device raises no service requests",
     [](ViSession, ViSession, ViSession plain) {
         return visa().viEnableEvent(plain, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
     },
     VI_ERROR_NSUP_OPER},
    {"nor installs a handler for them",
     [](ViSession, ViSession, ViSession plain) {
         return visa().viInstallHandler(plain, VI_EVENT_SERVICE_REQ, noteEvent, nullptr);
     },
     VI_ERROR_NSUP_OPER},
    {"but closes as PyVISA closes it",
     [](ViSession, ViSession, ViSession plain) {
         // Disabling is not refused as enabling is: nothing was on, so the answer is a success
         // code and a client's routine cleanup does not fail.
         return visa().viDisableEvent(plain, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH);
     },
     VI_SUCCESS_EVENT_DIS},
    {"discarding an empty queue",
     [](ViSession, ViSession vi, ViSession) {
         return visa().viDiscardEvents(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH);
     },
     VI_SUCCESS_QUEUE_EMPTY},
    {"disabling every enabled event",
     [](ViSession, ViSession vi, ViSession) {
         // VI_SUCCESS, not VI_SUCCESS_EVENT_DIS, because the queue enabled in the third step was
         // still on.
         return visa().viDisableEvent(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH);
     },
     VI_SUCCESS},
    {"a wait once disabled again",
     [](ViSession, ViSession vi, ViSession) {
         ViEventType type = 0;
         ViEvent context = 0;
         return visa().viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &context);
     },
     VI_ERROR_NENABLED},
};

TEST_F(ServiceRequests, EachCallGetsTheStandardsStatus)
{
    ViSession plain = VI_NULL;
    ASSERT_EQ(visa().viOpen(m_rm, kPlain, VI_NO_LOCK, 0, &plain), VI_SUCCESS);
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.what);
        // Compared as names so that a failure is readable, and with EXPECT so that the remaining
        // steps still run.
        EXPECT_EQ(statusName(step.call(m_rm, m_vi, plain)), statusName(step.expected));
    }
}

TEST_F(ServiceRequests, AnAnswerWaitingRaisesOneAndTheSerialPollEndsIt)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // Bit 4 of the enable register, value 16, lets a waiting answer (MAV) raise a request.
    write(m_vi, "*SRE 16\n");
    EXPECT_EQ(wait(m_vi, 0), "VI_ERROR_TMO") << "no answer waits yet";
    write(m_vi, "*IDN?\n");
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    // Called directly rather than through wait(), which would close the context before its
    // attribute could be read.
    ASSERT_EQ(visa().viWaitOnEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, &type, &context),
              VI_SUCCESS);
    ViEventType contextType = 0;
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_EVENT_TYPE, &contextType), VI_SUCCESS);
    EXPECT_EQ(contextType, VI_EVENT_SERVICE_REQ);
    EXPECT_EQ(visa().viClose(context), VI_SUCCESS);
    // The context is an object of its own, and its handle is dead after the first close.
    EXPECT_EQ(visa().viClose(context), VI_ERROR_INV_OBJECT);

    write(m_vi, "*STB?\n"); // the summary bit, which a query leaves set
    // 0x50 is 0x10 for MAV plus 0x40 for RQS. The poll clears RQS alone, so the next one reads
    // 0x10 until both answers have been read.
    EXPECT_EQ(statusByte(m_vi), 0x50) << "MAV and RQS";
    EXPECT_EQ(statusByte(m_vi), 0x10) << "the poll ended the request; the answers still wait";
    EXPECT_EQ(read(m_vi).substr(0, 9), "Brightben");
    // Answers come back in the order asked, so this is the second. 80 is 16 + 64: the same bit 6
    // that a poll reports as RQS is the summary bit here.
    EXPECT_EQ(read(m_vi), "80\n") << "*STB? : MAV and MSS";
    EXPECT_EQ(statusByte(m_vi), 0x00);
    EXPECT_EQ(wait(m_vi, 0), "VI_ERROR_TMO") << "one request per reason, not per poll";
}

TEST_F(ServiceRequests, OperationCompleteRaisesOneAfterTheSlowCommand)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // *CLS empties the event register first, so nothing earlier counts. *ESE 1 passes operation
    // complete into ESB, which is bit 5, and *SRE 32 lets that bit raise a request.
    write(m_vi, "*CLS;*ESE 1;*SRE 32\n");
    write(m_vi, "*TRG;*OPC\n");
    EXPECT_EQ(wait(m_vi, VI_TMO_INFINITE), "VI_SUCCESS");
    // 0x20 for ESB plus 0x40 for RQS. No MAV, since neither command in that message leaves an
    // answer.
    EXPECT_EQ(statusByte(m_vi), 0x60) << "ESB and RQS";
    write(m_vi, "*ESR?\n");
    EXPECT_EQ(read(m_vi), "1\n") << "operation complete";
    // Reading the event register emptied it, so ESB falls; RQS had already gone with the poll
    // above.
    EXPECT_EQ(statusByte(m_vi), 0x00) << "*ESR? cleared it";
    write(m_vi, "*ESE?;*SRE?\n");
    EXPECT_EQ(read(m_vi), "1\n");
    EXPECT_EQ(read(m_vi), "32\n");
}

TEST_F(ServiceRequests, AFullQueueLosesTheNewestAndTheNextWaitSaysSo)
{
    constexpr int kQueueLength = 4;
    ViUInt32 length = 0;
    ASSERT_EQ(visa().viGetAttribute(m_vi, VI_ATTR_MAX_QUEUE_LENGTH, &length), VI_SUCCESS);
    EXPECT_EQ(length, 50u) << "the standard's default";
    // Has to come before the enable, after which the length is read-only.
    ASSERT_EQ(visa().viSetAttribute(m_vi, VI_ATTR_MAX_QUEUE_LENGTH, kQueueLength), VI_SUCCESS);
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(visa().viSetAttribute(m_vi, VI_ATTR_MAX_QUEUE_LENGTH, 8), VI_ERROR_ATTR_READONLY)
        << "fixed once an event is enabled";
    write(m_vi, "*SRE 16\n");
    // Each answer read lets MAV fall, and the next one raises it again, so every round makes a new
    // request. Seven are raised for four places: the first four stay and three are lost.
    for (int i = 0; i < kQueueLength + 3; ++i) {
        write(m_vi, "*OPC?\n");
        EXPECT_EQ(read(m_vi), "1\n");
    }
    // The overflow is reported along with the first queued event, not instead of it. The waits
    // then run: warning with three left, two with VI_SUCCESS_QUEUE_NEMPTY, and a plain VI_SUCCESS
    // for the fourth.
    EXPECT_EQ(wait(m_vi, 0), "VI_WARN_QUEUE_OVERFLOW");
    for (int i = 1; i < kQueueLength - 1; ++i) {
        EXPECT_EQ(wait(m_vi, 0), "VI_SUCCESS_QUEUE_NEMPTY") << i;
    }
    EXPECT_EQ(wait(m_vi, 0), "VI_SUCCESS") << "the last one queued";
    EXPECT_EQ(wait(m_vi, 0), "VI_ERROR_TMO");
    write(m_vi, "*OPC?\n");
    // VI_SUCCESS shows that something was there to discard; an empty queue would give
    // VI_SUCCESS_QUEUE_EMPTY.
    EXPECT_EQ(visa().viDiscardEvents(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
    EXPECT_EQ(wait(m_vi, 0), "VI_ERROR_TMO") << "discarded";
}

TEST_F(ServiceRequests, AWaitEndsWhenItsSessionIsClosedOrItsEventDisabled)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::string disabled;
    // With no time-out, nothing but the disable is left to end this wait. The string is written on
    // the waiter's thread and read here after join, which orders the two accesses.
    std::thread waiter([&] { disabled = wait(m_vi, VI_TMO_INFINITE); });
    // Whether the wait began before or after, it ends with the same status.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(visa().viDisableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
    waiter.join();
    EXPECT_EQ(disabled, "VI_ERROR_NENABLED");

    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::string closed;
    // Assigning to the thread object is allowed because it was joined; assigning over a running
    // one would end the process.
    waiter = std::thread([&] { closed = wait(m_vi, VI_TMO_INFINITE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(visa().viClose(m_vi), VI_SUCCESS);
    waiter.join();
    EXPECT_EQ(closed, "VI_ERROR_INV_OBJECT");
}

// What a handler saw, for the test thread to wait on.
struct Seen {
    // Guards the results below. The two flags are set before the handler is installed and not
    // changed afterwards, so the handler reads them without it.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts finished calls, except that -1 marks a handler about to start its endless read.
    int calls = 0;
    ViUInt16 statusByte = 0;
    ViEventType contextType = 0;
    std::thread::id thread;
    bool closeSession = false;
    bool readForever = false; // with nothing to read

    // The count is checked before sleeping, so a call that finished earlier is not missed. The
    // marker -1 never satisfies a wanted count of 1. Returns false once kLongWait has passed.
    bool waitFor(int wanted)
    {
        std::unique_lock<std::mutex> held(mutex);
        return changed.wait_for(held, std::chrono::milliseconds(kLongWait),
                                [&] { return calls >= wanted; });
    }
};

ViStatus BENCHTALK_VI_HANDLER_CALL recordRequest(ViSession vi, ViEventType, ViEvent context,
                                                 ViAddr user)
{
    // The Seen passed at installation must outlive every call of the handler.
    Seen& seen = *static_cast<Seen*>(user);
    // A handler may call the library, even on its own session.
    ViUInt16 stb = 0;
    // The poll and the attribute are read before the session may be closed below, while both
    // handles are still good.
    visa().viReadSTB(vi, &stb);
    ViEventType type = 0;
    visa().viGetAttribute(context, VI_ATTR_EVENT_TYPE, &type);
    if (seen.closeSession) {
        visa().viClose(vi);
    }
    if (seen.readForever) {
        {
            // The lock is dropped before the read blocks; otherwise the test thread could not take
            // it back to see the marker.
            const std::lock_guard<std::mutex> held(seen.mutex);
            seen.calls = -1; // about to read
            seen.changed.notify_all();
        }
        // Without a time-out the read cannot end by itself, so its return shows that the close
        // ended it.
        visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
        std::array<ViUInt8, 16> buffer{};
        ViUInt32 got = 0;
        visa().viRead(vi, buffer.data(), buffer.size(), &got);
    }
    const std::lock_guard<std::mutex> held(seen.mutex);
    // A marker of -1 becomes 1, not 0, so waitFor(1) succeeds once the read has returned. All
    // results are stored under the same lock as the count, so whoever sees the count sees them
    // too.
    seen.calls = seen.calls < 0 ? 1 : seen.calls + 1;
    seen.statusByte = stb;
    seen.contextType = type;
    seen.thread = std::this_thread::get_id();
    seen.changed.notify_all();
    return VI_SUCCESS;
}

TEST_F(ServiceRequests, AHandlerRunsOnTheLibrarysThreadAndMayCallIt)
{
    Seen seen;
    ASSERT_EQ(visa().viInstallHandler(m_vi, VI_EVENT_SERVICE_REQ, recordRequest, &seen),
              VI_SUCCESS);
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    write(m_vi, "*SRE 16;*IDN?\n");
    ASSERT_TRUE(seen.waitFor(1));
    {
        const std::lock_guard<std::mutex> held(seen.mutex);
        EXPECT_EQ(seen.statusByte, 0x50) << "RQS, as the handler's own serial poll read it";
        EXPECT_EQ(seen.contextType, VI_EVENT_SERVICE_REQ);
        EXPECT_NE(seen.thread, std::this_thread::get_id());
    }
    // Taking the answer lets MAV fall, so that the next *IDN? raises a new request.
    read(m_vi);

    // Suspended, a request waits for the handlers to be on again.
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR, VI_NULL),
              VI_SUCCESS);
    write(m_vi, "*IDN?\n");
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    // A second call proves the request made while suspended was kept; had it been dropped, this
    // would run into kLongWait.
    ASSERT_TRUE(seen.waitFor(2));
    read(m_vi);

    EXPECT_EQ(visa().viDisableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_HNDLR), VI_SUCCESS);
    EXPECT_EQ(visa().viUninstallHandler(m_vi, VI_EVENT_SERVICE_REQ, recordRequest, &seen),
              VI_SUCCESS);
    EXPECT_EQ(visa().viUninstallHandler(m_vi, VI_EVENT_SERVICE_REQ, recordRequest, &seen),
              VI_ERROR_INV_HNDLR_REF);
}

TEST_F(ServiceRequests, AHandlerMayCloseItsOwnSession)
{
    Seen seen;
    seen.closeSession = true;
    ASSERT_EQ(visa().viInstallHandler(m_vi, VI_EVENT_SERVICE_REQ, recordRequest, &seen),
              VI_SUCCESS);
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_HNDLR | VI_QUEUE, VI_NULL),
              VI_SUCCESS);
    write(m_vi, "*SRE 16;*IDN?\n");
    // The handler counts itself after its viClose, so the session is already closed when this
    // returns.
    ASSERT_TRUE(seen.waitFor(1));
    ViUInt16 stb = 0;
    EXPECT_EQ(visa().viReadSTB(m_vi, &stb), VI_ERROR_INV_OBJECT) << "closed by its handler";
}

TEST_F(ServiceRequests, ClosingASessionEndsAHandlersReadThatWouldWaitForEver)
{
    Seen seen;
    seen.readForever = true;
    ASSERT_EQ(visa().viInstallHandler(m_vi, VI_EVENT_SERVICE_REQ, recordRequest, &seen),
              VI_SUCCESS);
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    // Operation complete is used instead of a query because it raises a request without leaving an
    // answer, so the handler's read finds nothing.
    write(m_vi, "*ESE 1;*SRE 32;*OPC\n");
    {
        // waitFor cannot be used here: it asks for at least a given count, while this needs
        // exactly the marker.
        std::unique_lock<std::mutex> held(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(held, std::chrono::milliseconds(kLongWait),
                                          [&] { return seen.calls == -1; }));
    }
    // Whether the read has begun or not, the close ends it and then stops the handlers.
    EXPECT_EQ(visa().viClose(m_vi), VI_SUCCESS);
    // Also keeps seen alive until the handler has stored its results in it.
    EXPECT_TRUE(seen.waitFor(1)) << "the handler returned";
}

} // namespace
