// Asynchronous reads and writes on the simulated library, loaded as a client loads it, with real
// threads: a job ends as the synchronous call would, its completion comes through the queue and
// through a handler, viTerminate and viClose end a job under way without harm to the session or
// the caller's memory, viTerminate of every job also cuts a synchronous call under way on another
// thread, and a job on one instrument never holds up another's I/O. Also run under
// ThreadSanitizer.
#include "all_operations.h"
#include "sim_harness.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kFirst = "USB0::0x5A5A::0x00AA::ASYNC01::INSTR";
constexpr const char* kSecond = "USB0::0x5A5A::0x00AA::ASYNC02::INSTR";
constexpr const char* kIdentity = "Brightbench Labs,SIM-100,ASYNC01,1.0\n";
constexpr ViUInt32 kLongWait = 10000; // ms: only ever reached when something is broken
constexpr ViUInt8 kGuard = 0x5A;

const AllOperations& visa()
{
    static AllOperations loaded;
    if (loaded.handle == nullptr && !loaded.load(BENCHTALK_SIMULATED_LIBRARY)) {
        ADD_FAILURE() << dlerror();
    }
    return loaded;
}

// What a completion's context says, read through viGetAttribute.
struct Completion {
    ViStatus waited = VI_SUCCESS;
    ViEventType type = 0;
    ViJobId job = 0;
    ViStatus status = VI_SUCCESS;
    ViUInt32 count32 = 0;
    ViUInt64 count64 = 0;
    void* buffer = nullptr;
    std::string operation;
};

Completion describe(ViEvent context)
{
    Completion seen;
    std::array<ViChar, VI_FIND_BUFLEN> name{};
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_EVENT_TYPE, &seen.type), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_JOB_ID, &seen.job), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_STATUS, &seen.status), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_RET_COUNT_32, &seen.count32), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_RET_COUNT_64, &seen.count64), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_BUFFER, &seen.buffer), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_OPER_NAME, name.data()), VI_SUCCESS);
    seen.operation = name.data();
    return seen;
}

class AsyncIo : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_harness.configure(std::string("instrument ") + kFirst + "\ninstrument " + kSecond + "\n");
        ASSERT_NE(visa().handle, nullptr);
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
        m_vi = open(kFirst);
    }
    void TearDown() override { visa().viClose(m_rm); }

    ViSession open(const char* name)
    {
        ViSession vi = VI_NULL;
        EXPECT_EQ(visa().viOpen(m_rm, name, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        return vi;
    }
    static void write(ViSession vi, const std::string& text)
    {
        ViUInt32 written = 0;
        ASSERT_EQ(visa().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                 static_cast<ViUInt32>(text.size()), &written),
                  VI_SUCCESS);
    }
    static std::string query(ViSession vi, const std::string& text)
    {
        write(vi, text);
        std::array<ViUInt8, 256> buffer{};
        ViUInt32 got = 0;
        EXPECT_EQ(visa().viRead(vi, buffer.data(), buffer.size(), &got), VI_SUCCESS);
        return {reinterpret_cast<const char*>(buffer.data()), got};
    }
    static Completion next(ViSession vi, ViUInt32 timeout = kLongWait)
    {
        Completion seen;
        ViEventType type = 0;
        ViEvent context = VI_NULL;
        seen.waited = visa().viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, timeout, &type, &context);
        if (!viFailed(seen.waited)) {
            const ViStatus waited = seen.waited;
            seen = describe(context);
            seen.waited = waited;
            EXPECT_EQ(type, VI_EVENT_IO_COMPLETION);
            EXPECT_EQ(visa().viClose(context), VI_SUCCESS);
        }
        return seen;
    }
    static void setAttribute(ViSession vi, ViAttr attribute, ViAttrState value)
    {
        ASSERT_EQ(visa().viSetAttribute(vi, attribute, value), VI_SUCCESS);
    }

    SimHarness m_harness{"async"};
    ViSession m_rm = VI_NULL;
    ViSession m_vi = VI_NULL;
};

// Each read once synchronously and once as a job, from the same state: the same status, the
// same bytes, the same count, into the caller's buffer.
struct ReadRow {
    const char* name;
    const char* query; // "": nothing asked, so nothing to read
    ViUInt32 count;
    char termChar; // '\0': none enabled
    ViUInt32 timeout;
    ViStatus status;
};

TEST_F(AsyncIo, AJobEndsAsTheSynchronousReadWould)
{
    const ReadRow rows[] = {
        {"a whole answer", "*IDN?\n", 256, '\0', kLongWait, VI_SUCCESS},
        {"cut by its count", "*IDN?\n", 5, '\0', kLongWait, VI_SUCCESS_MAX_CNT},
        {"ended by the termination character", "*IDN?\n", 256, ',', kLongWait,
         VI_SUCCESS_TERM_CHAR},
        {"nothing to read", "", 256, '\0', 30, VI_ERROR_TMO},
    };
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    for (const ReadRow& row : rows) {
        SCOPED_TRACE(row.name);
        setAttribute(m_vi, VI_ATTR_TMO_VALUE, row.timeout);
        setAttribute(m_vi, VI_ATTR_TERMCHAR_EN, row.termChar != '\0');
        setAttribute(m_vi, VI_ATTR_TERMCHAR, static_cast<unsigned char>(row.termChar));

        std::vector<ViUInt8> synchronous(row.count + 8, kGuard);
        if (*row.query != '\0') {
            write(m_vi, row.query);
        }
        ViUInt32 got = 0;
        const ViStatus status = visa().viRead(m_vi, synchronous.data(), row.count, &got);
        EXPECT_EQ(statusName(status), statusName(row.status));
        ASSERT_EQ(visa().viClear(m_vi), VI_SUCCESS);

        std::vector<ViUInt8> buffer(row.count + 8, kGuard);
        if (*row.query != '\0') {
            write(m_vi, row.query);
        }
        ViJobId job = 0;
        ASSERT_EQ(visa().viReadAsync(m_vi, buffer.data(), row.count, &job), VI_SUCCESS);
        EXPECT_NE(job, VI_NULL);
        const Completion done = next(m_vi);
        ASSERT_EQ(done.waited, VI_SUCCESS);
        EXPECT_EQ(done.type, VI_EVENT_IO_COMPLETION);
        EXPECT_EQ(done.job, job);
        EXPECT_EQ(statusName(done.status), statusName(status));
        EXPECT_EQ(done.count32, got);
        EXPECT_EQ(done.count64, got);
        EXPECT_EQ(done.buffer, buffer.data());
        EXPECT_EQ(done.operation, "viReadAsync");
        EXPECT_EQ(buffer, synchronous) << "the same bytes, and nothing past them";
        ASSERT_EQ(visa().viClear(m_vi), VI_SUCCESS);
    }
}

TEST_F(AsyncIo, AWriteJobSendsTheBytesAsTheyWereWhenItWasAskedFor)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::string command = "*IDN?\n";
    ViJobId job = 0;
    ASSERT_EQ(visa().viWriteAsync(m_vi, reinterpret_cast<ViConstBuf>(command.data()),
                                  static_cast<ViUInt32>(command.size()), &job),
              VI_SUCCESS);
    const void* given = command.data();
    command.assign("garbage"); // the caller's bytes change; the job's do not
    const Completion done = next(m_vi);
    ASSERT_EQ(done.waited, VI_SUCCESS);
    EXPECT_EQ(done.job, job);
    EXPECT_EQ(done.status, VI_SUCCESS);
    EXPECT_EQ(done.count32, 6u);
    EXPECT_EQ(done.buffer, given);
    EXPECT_EQ(done.operation, "viWriteAsync");
    std::array<ViUInt8, 256> answer{};
    ViUInt32 got = 0;
    ASSERT_EQ(visa().viRead(m_vi, answer.data(), answer.size(), &got), VI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data()), got), kIdentity);
}

// The handler runs on the library's thread, after the job's bytes are in the caller's buffer.
struct Handled {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Completion> seen;
    std::vector<std::string> bytes;
};

ViStatus BENCHTALK_VI_HANDLER_CALL onCompletion(ViSession, ViEventType, ViEvent context,
                                                ViAddr user)
{
    auto& handled = *static_cast<Handled*>(user);
    const Completion done = describe(context);
    const std::lock_guard<std::mutex> held(handled.mutex);
    handled.bytes.emplace_back(static_cast<const char*>(done.buffer), done.count32);
    handled.seen.push_back(done);
    handled.changed.notify_all();
    return VI_SUCCESS;
}

TEST_F(AsyncIo, AHandlerIsGivenTheCompletionWithTheBytesInPlace)
{
    Handled handled;
    ASSERT_EQ(visa().viInstallHandler(m_vi, VI_EVENT_IO_COMPLETION, onCompletion, &handled),
              VI_SUCCESS);
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
    write(m_vi, "*IDN?\n");
    std::array<ViUInt8, 256> buffer{};
    ViJobId job = 0;
    ASSERT_EQ(visa().viReadAsync(m_vi, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    std::unique_lock<std::mutex> held(handled.mutex);
    ASSERT_TRUE(handled.changed.wait_for(held, std::chrono::milliseconds(kLongWait),
                                         [&] { return !handled.seen.empty(); }));
    EXPECT_EQ(handled.seen[0].job, job);
    EXPECT_EQ(handled.seen[0].status, VI_SUCCESS);
    EXPECT_EQ(handled.bytes[0], kIdentity);
    held.unlock();
    ASSERT_EQ(visa().viDisableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_HNDLR), VI_SUCCESS);
    ASSERT_EQ(visa().viUninstallHandler(m_vi, VI_EVENT_IO_COMPLETION, onCompletion, &handled),
              VI_SUCCESS);
}

// A job waiting on an instrument that has nothing to say, for ever, and one queued behind it:
// each ends at its terminate with VI_ERROR_ABORT, writes nothing, and the session goes on.
TEST_F(AsyncIo, TerminateEndsAJobUnderWayOrQueuedAndTheSessionGoesOn)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    setAttribute(m_vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    std::array<ViUInt8, 64> waiting{};
    std::array<ViUInt8, 64> queued{};
    waiting.fill(kGuard);
    queued.fill(kGuard);
    ViJobId first = 0;
    ViJobId second = 0;
    ASSERT_EQ(visa().viReadAsync(m_vi, waiting.data(), waiting.size(), &first), VI_SUCCESS);
    ASSERT_EQ(visa().viReadAsync(m_vi, queued.data(), queued.size(), &second), VI_SUCCESS);
    EXPECT_NE(first, second);
    // Long enough for the first job's read to be waiting in the transport (else it ends
    // before it begins, a path the queued job takes anyway).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, second), VI_SUCCESS);
    ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, first), VI_SUCCESS);
    for (const ViJobId job : {second, first}) {
        SCOPED_TRACE(job);
        const Completion done = next(m_vi);
        ASSERT_FALSE(viFailed(done.waited)) << statusName(done.waited);
        EXPECT_EQ(done.job, job);
        EXPECT_EQ(statusName(done.status), "VI_ERROR_ABORT");
        EXPECT_EQ(done.count32, 0u);
    }
    EXPECT_EQ(next(m_vi, 0).waited, VI_ERROR_TMO) << "one completion per job";
    EXPECT_EQ(statusName(visa().viTerminate(m_vi, VI_NULL, first)), "VI_ERROR_INV_JOB_ID");

    // The cut read took nothing and holds nothing: the next call gets the whole answer.
    EXPECT_EQ(query(m_vi, "*IDN?\n"), kIdentity);
    for (const ViUInt8 byte : waiting) {
        ASSERT_EQ(byte, kGuard) << "a terminated job writes nothing";
    }
    for (const ViUInt8 byte : queued) {
        ASSERT_EQ(byte, kGuard);
    }
}

TEST_F(AsyncIo, TerminateOfEveryJobAndItsRefusals)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    setAttribute(m_vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    std::array<ViUInt8, 16> buffer{};
    ViJobId jobs[2] = {};
    for (ViJobId& job : jobs) {
        ASSERT_EQ(visa().viReadAsync(m_vi, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    }
    ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, VI_NULL), VI_SUCCESS) << "every job at once";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusName(next(m_vi).status), "VI_ERROR_ABORT");
    }
    const struct {
        const char* what;
        ViObject object;
        ViUInt16 degree;
        ViJobId job;
        ViStatus status;
    } refusals[] = {
        {"a job that ended", m_vi, VI_NULL, jobs[0], VI_ERROR_INV_JOB_ID},
        {"a job never given", m_vi, VI_NULL, 0x7FFFFFFF, VI_ERROR_INV_JOB_ID},
        {"every job, with none left", m_vi, VI_NULL, VI_NULL, VI_SUCCESS},
        {"a degree, which must be VI_NULL", m_vi, 1, VI_NULL, VI_ERROR_INV_DEGREE},
        {"the resource manager", m_rm, VI_NULL, VI_NULL, VI_ERROR_NSUP_OPER},
        {"no object", 0x7FFF'FFFF, VI_NULL, VI_NULL, VI_ERROR_INV_OBJECT},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(statusName(visa().viTerminate(row.object, row.degree, row.job)),
                  statusName(row.status));
    }
    ViJobId untouched = 0xDEAD;
    EXPECT_EQ(visa().viReadAsync(m_rm, buffer.data(), 4, &untouched), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(visa().viReadAsync(m_vi, nullptr, 4, &untouched), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(visa().viWriteAsync(0x7FFF'FFFF, buffer.data(), 4, &untouched), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(untouched, 0xDEADu);
}

// viClose ends the job under way at once; its read leaves the instrument's turn, writes nothing
// into the caller's buffer and takes nothing of the next answer.
TEST_F(AsyncIo, CloseEndsTheJobUnderWay)
{
    setAttribute(m_vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    std::array<ViUInt8, 64> buffer{};
    buffer.fill(kGuard);
    ViJobId job = 0;
    ASSERT_EQ(visa().viReadAsync(m_vi, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // its read waits, as above
    ASSERT_EQ(visa().viClose(m_vi), VI_SUCCESS);
    EXPECT_EQ(visa().viTerminate(m_vi, VI_NULL, job), VI_ERROR_INV_OBJECT);

    const ViSession other = open(kFirst);
    EXPECT_EQ(query(other, "*IDN?\n"), kIdentity) << "the instrument's turn is free again";
    for (const ViUInt8 byte : buffer) {
        ASSERT_EQ(byte, kGuard);
    }
}

// While a job waits on one instrument for ever, another instrument's calls go on.
TEST_F(AsyncIo, AJobOnOneInstrumentNeverHoldsUpAnother)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    setAttribute(m_vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    std::array<ViUInt8, 64> buffer{};
    ViJobId job = 0;
    ASSERT_EQ(visa().viReadAsync(m_vi, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    const ViSession second = open(kSecond);
    std::thread elsewhere([second] {
        EXPECT_EQ(query(second, "*IDN?\n"), "Brightbench Labs,SIM-100,ASYNC02,1.0\n");
    });
    elsewhere.join();
    ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, job), VI_SUCCESS);
    EXPECT_EQ(statusName(next(m_vi).status), "VI_ERROR_ABORT");
}

// Jobs of one session run in the order asked for: a write, then the read of its answer.
TEST_F(AsyncIo, JobsRunInTheOrderTheyWereAskedFor)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    const std::string command = "*IDN?\n";
    std::array<ViUInt8, 256> buffer{};
    ViJobId written = 0;
    ViJobId read = 0;
    ASSERT_EQ(visa().viWriteAsync(m_vi, reinterpret_cast<ViConstBuf>(command.data()),
                                  static_cast<ViUInt32>(command.size()), &written),
              VI_SUCCESS);
    ASSERT_EQ(visa().viReadAsync(m_vi, buffer.data(), buffer.size(), &read), VI_SUCCESS);
    EXPECT_EQ(next(m_vi).job, written);
    const Completion done = next(m_vi);
    EXPECT_EQ(done.job, read);
    EXPECT_EQ(done.status, VI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), done.count32), kIdentity);
}

// viTerminate with VI_NULL cuts the synchronous call another thread has under way: each read
// the simulator waits in ends with VI_ERROR_ABORT, stores nothing, and the next call works. A
// terminate with no call under way, or naming one job, cuts nothing: the next call is whole.
ViStatus scanText(ViSession vi, ...)
{
    va_list args;
    va_start(args, vi);
    const ViStatus status = visa().viVScanf(vi, "%63t", args);
    va_end(args);
    return status;
}

struct CutCallRow {
    const char* name;
    std::function<ViStatus(ViSession, char* buffer)> call; // into 64 bytes of its caller's
};

TEST_F(AsyncIo, TerminateOfEveryJobCutsASynchronousCallUnderWay)
{
    const CutCallRow rows[] = {
        {"viRead",
         [](ViSession vi, char* buffer) {
             ViUInt32 got = 0;
             return visa().viRead(vi, reinterpret_cast<ViPBuf>(buffer), 64, &got);
         }},
        {"viVScanf", [](ViSession vi, char* buffer) { return scanText(vi, buffer); }},
        {"viBufRead",
         [](ViSession vi, char* buffer) {
             ViUInt32 got = 0;
             return visa().viBufRead(vi, reinterpret_cast<ViPBuf>(buffer), 64, &got);
         }},
    };
    setAttribute(m_vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    for (const CutCallRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::array<char, 64> buffer{};
        buffer.fill(static_cast<char>(kGuard));
        std::future<ViStatus> reading =
            std::async(std::launch::async, [&] { return row.call(m_vi, buffer.data()); });
        // The read cannot be seen to begin waiting from here: terminate until it ends, each
        // time giving it a moment, a few rounds at most.
        for (int round = 0; round < 2000; ++round) {
            ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, VI_NULL), VI_SUCCESS);
            if (reading.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
                break;
            }
        }
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(statusName(reading.get()), "VI_ERROR_ABORT");
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), static_cast<char>(kGuard)), 64);

        // Nothing under way now: nothing is cut, the next query is whole.
        ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, VI_NULL), VI_SUCCESS);
        EXPECT_EQ(query(m_vi, "*IDN?\n"), kIdentity);
    }

    // A job's id names that job alone: the synchronous read beside it runs on to its time-out,
    // before or after the job, whichever took the turn first.
    setAttribute(m_vi, VI_ATTR_TMO_VALUE, 200);
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::array<char, 64> buffer{};
    std::future<ViStatus> reading =
        std::async(std::launch::async, [&] { return rows[0].call(m_vi, buffer.data()); });
    std::array<ViUInt8, 64> job{};
    ViJobId id = 0;
    ASSERT_EQ(visa().viReadAsync(m_vi, job.data(), job.size(), &id), VI_SUCCESS);
    ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, id), VI_SUCCESS);
    EXPECT_EQ(statusName(next(m_vi).status), "VI_ERROR_ABORT");
    EXPECT_EQ(statusName(reading.get()), "VI_ERROR_TMO");
}

} // namespace
