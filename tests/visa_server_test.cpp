// The VISA core over a transport of the test's own: what crosses the C boundary when the
// transport fails or throws, and how a connection's answer reaches the caller.
#include "resource_names.h"
#include "visa_entry_points.h"
#include "visa_extended_api.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A VISA server is run over a scripted transport, bus and connection, and its C entry points are
// checked for statuses, stored bytes and locking. A test fills the global script, opens a session
// through the entry points, and the server's calls come down to ScriptedConnection, which serves
// or fails as the script says at that moment. One server lives through all the tests while the
// script is reset before each, so a test must close its manager before the next begins. The silent
// instrument blocks in its read and shares a mutex and condition variable with the test thread.
enum class Failure { None, Throws, ThrowsBadAlloc, Refuses };

// Instruments that answer every write with a fixed text, or fail as told.
struct Script {
    // Making the bus and reading fail separately, so a test can break one and keep the other
    // working. Throws and ThrowsBadAlloc leave as exceptions from failAs(), while Refuses is
    // turned into an error status by the method that was called.
    Failure openBus = Failure::None;
    Failure read = Failure::None;
    std::string answer = "ANSWER,1\n";
    std::string written;
    // Reads of this instrument wait, as a silent device does, until their time-out or a close.
    std::string silent;
    // As a USBTMC connection: small reads in the middle of an answer may ask for this much.
    std::size_t readAhead = 0;
    // What each read asked the device for, in order.
    std::vector<std::size_t> asked;
    // Each instrument's unread answer, shared by its sessions as one device's output is; a new
    // message or a clear drops it, as an IEEE 488.2 device does.
    std::map<std::string, std::string> output;
};

// Connections look here on each call and keep no copy, so a change made by a test acts on sessions
// that are already open. There is no lock around it; a read on another thread must stay within
// what the silent branch of read() touches.
Script script;

// Set once a read of the silent instrument is waiting.
struct Waiting {
    std::mutex mutex;
    // Shared by two kinds of waiter, the test waiting for reading and a read waiting for its
    // interrupt, hence notify_all: a single wake-up could go to the wrong one.
    std::condition_variable changed;
    bool reading = false;
} waiting;

// Returns normally for None and also for Refuses, so a caller that supports Refuses has to test
// for it after this call.
void failAs(Failure failure)
{
    if (failure == Failure::Throws) {
        throw std::runtime_error("transport broke");
    }
    if (failure == Failure::ThrowsBadAlloc) {
        throw std::bad_alloc();
    }
}

class ScriptedConnection : public InstrumentConnection {
  public:
    explicit ScriptedConnection(std::string name) : m_name(std::move(name)) {}

    InstrumentDescription describe() const override
    {
        InstrumentDescription description;
        description.resourceName = m_name;
        // A connection that reads ahead also declares that its device drops an unread answer, so
        // both properties are switched on by the one script value.
        description.capabilities.dropsUnreadAnswer = script.readAhead > 0;
        return description;
    }
    ViStatus clear(std::chrono::milliseconds) override
    {
        script.output[m_name].clear();
        return VI_SUCCESS;
    }
    ViStatus write(std::string_view bytes, bool, std::chrono::milliseconds) override
    {
        script.written += bytes;
        // The message text plays no part: whatever is written, the instrument's unread output is
        // replaced by the whole answer, not appended to. A query sent in the middle of an answer
        // therefore starts again at its first byte.
        script.output[m_name] = script.answer;
        return VI_SUCCESS;
    }
    std::size_t readAhead() const override { return script.readAhead; }
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override
    {
        // This branch returns before script.asked and script.output are touched, so a thread
        // waiting here does not race with the test thread querying another instrument.
        if (m_name == script.silent) {
            std::unique_lock<std::mutex> held(waiting.mutex);
            // Set while the mutex is held, which wait_for gives up only once it is waiting. A test
            // that sees the flag under the same mutex thus knows that the read is already waiting.
            waiting.reading = true;
            waiting.changed.notify_all();
            const bool interrupted =
                waiting.changed.wait_for(held, timeout, [this] { return m_interrupted; });
            return {interrupted ? VI_ERROR_ABORT : VI_ERROR_TMO, {}};
        }
        // Recorded before any failure is raised, so a read that fails still counts as a request in
        // the expected lists.
        script.asked.push_back(maxBytes);
        failAs(script.read);
        if (script.read == Failure::Refuses) {
            return {VI_ERROR_IO, {}};
        }
        std::string& pending = script.output[m_name];
        ReadResult result{VI_SUCCESS, pending.substr(0, maxBytes)};
        pending.erase(0, maxBytes);
        // VI_SUCCESS stands for END and depends on what is left, not on the size asked for: 7
        // bytes asked of a 7-byte answer give VI_SUCCESS, 6 asked give VI_SUCCESS_MAX_CNT with 1
        // byte still pending.
        result.status = pending.empty() ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
        return result;
    }

    void interrupt() override
    {
        const std::lock_guard<std::mutex> held(waiting.mutex);
        // Changed under the mutex so that a read between testing the flag and going to sleep
        // cannot miss it. It is never cleared: a silent read that starts after the interrupt ends
        // at once with VI_ERROR_ABORT.
        m_interrupted = true;
        waiting.changed.notify_all();
    }

  private:
    std::string m_name;
    bool m_interrupted = false; // under waiting.mutex
};

class ScriptedBus : public Bus {
  public:
    std::vector<std::string> resourceNames() override
    {
        return {"TEST0::1::INSTR", "TEST0::2::INSTR"};
    }
    OpenedConnection open(std::string_view name, std::chrono::milliseconds) override
    {
        for (const std::string& listed : resourceNames()) {
            if (sameResource(name, listed)) {
                // The connection gets the listed spelling, not the caller's. Sessions opened as
                // "test0::1" and "TEST0::1::INSTR" thus use the same key in script.output and
                // share one device's answer, and script.silent can be compared exactly.
                return {VI_SUCCESS, std::make_unique<ScriptedConnection>(listed)};
            }
        }
        return {VI_ERROR_RSRC_NFOUND, nullptr};
    }
};

// Its names are of an interface the standard does not name, so it takes every name.
class ScriptedTransport : public Transport {
  public:
    ViUInt16 interfaceType() const override { return 0; }
    bool owns(const ParsedResourceName&) const override { return true; }
    OpenedBus openBus() override
    {
        // Exceptions come first; only None and Refuses get past this call, and Refuses is then
        // reported as a status with no bus.
        failAs(script.openBus);
        if (script.openBus == Failure::Refuses) {
            return {VI_ERROR_SYSTEM_ERROR, nullptr};
        }
        return {VI_SUCCESS, std::make_unique<ScriptedBus>()};
    }
};

VisaServer& scriptedServer()
{
    // Built at the first call and kept for the whole run, so sessions and locks left open by one
    // test would still exist in the next.
    static VisaServer server(std::make_unique<ScriptedTransport>(), nullptr);
    return server;
}

const VisaFunctions& visa = VisaEntryPoints<scriptedServer>::functions;
using Server = VisaEntryPoints<scriptedServer>;

class VisaServerTest : public ::testing::Test {
  protected:
    // Only the script is renewed here. The waiting record is not part of it, so a test that uses
    // the silent instrument resets its flag itself.
    void SetUp() override { script = Script{}; }
    void TearDown() override
    {
        // Tests that close the manager themselves set m_rm back to VI_NULL, which keeps it from
        // being closed a second time here.
        if (m_rm != VI_NULL) {
            visa.viClose(m_rm);
        }
    }

    ViSession openInstrument()
    {
        // Overwrites m_rm, so a loop that calls this once per case must close the earlier manager
        // first or lose its handle. The checks are EXPECT because the fatal ASSERT forms cannot be
        // used in a function that returns a value.
        EXPECT_EQ(visa.viOpenDefaultRM(&m_rm), VI_SUCCESS);
        ViSession vi = VI_NULL;
        EXPECT_EQ(visa.viOpen(m_rm, "test0::1", VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        return vi;
    }

    ViSession m_rm = VI_NULL;
};

TEST_F(VisaServerTest, NoExceptionCrossesTheCBoundary)
{
    const struct {
        Failure failure;
        ViStatus openStatus; // viOpenDefaultRM when making the bus fails so
        ViStatus readStatus; // viVScanf when the read fails so
    } cases[] = {
        {Failure::Throws, VI_ERROR_SYSTEM_ERROR, VI_ERROR_SYSTEM_ERROR},
        {Failure::ThrowsBadAlloc, VI_ERROR_ALLOC, VI_ERROR_ALLOC},
        {Failure::Refuses, VI_ERROR_SYSTEM_ERROR, VI_ERROR_IO},
    };
    // Each round fails twice, first while the bus is made and then, with a working bus, during a
    // read. The rounds run on the same server, so a failure that left it locked or half open would
    // show in the calls that follow.
    for (const auto& c : cases) {
        script.openBus = c.failure;
        ViSession rm = 77;
        EXPECT_EQ(visa.viOpenDefaultRM(&rm), c.openStatus);
        EXPECT_EQ(rm, 77u) << "a failed call leaves the variable";

        script.openBus = Failure::None;
        const ViSession vi = openInstrument();
        script.read = c.failure;
        ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
        // The "x" is a marker: it must survive the failed scan, which proves that not even a
        // terminating zero was stored.
        std::array<char, 16> buffer{'x', '\0'};
        EXPECT_EQ(visaScanf(visa, vi, "%t", buffer.data()), c.readStatus);
        EXPECT_STREQ(buffer.data(), "x") << "a failed read stores nothing";
        script.read = Failure::None;
        EXPECT_EQ(visa.viClose(m_rm), VI_SUCCESS) << "the lock was given back";
        m_rm = VI_NULL;
    }
}

TEST_F(VisaServerTest, ConnectionsAnswerKeepsWhatTheBoundCutOff)
{
    const ViSession vi = openInstrument();
    // The doubled backslash hands the formatter a backslash and an n as two characters; the line
    // feed seen in script.written is the formatter's own expansion of them.
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\\n"), VI_SUCCESS);
    EXPECT_EQ(script.written, "Q?\n");
    std::array<char, 16> buffer{};
    // The width takes 6 of the 9 bytes of "ANSWER,1\n", so the scan reports VI_SUCCESS_MAX_CNT and
    // the other 3 must wait for the next scan.
    EXPECT_EQ(visaScanf(visa, vi, "%6t", buffer.data()), VI_SUCCESS_MAX_CNT);
    EXPECT_STREQ(buffer.data(), "ANSWER");
    EXPECT_EQ(visaScanf(visa, vi, "%t", buffer.data()), VI_SUCCESS);
    EXPECT_STREQ(buffer.data(), ",1\n");
}

struct ReadStep {
    ViUInt32 count;
    ViStatus status;
    const char* data;
};

struct ReadCase {
    const char* name;
    const char* answer;
    bool termCharEnabled;
    bool suppressEnd;
    std::vector<ReadStep> reads;
};

TEST_F(VisaServerTest, ReadsStopAtEndTermCharOrCountAndKeepTheRest)
{
    // Where several ends fall on one byte, END beats the term char and the term char beats the
    // count. In "AB\nC\n" a read of 3 ends on both count and term char and gives
    // VI_SUCCESS_TERM_CHAR; the read of 2 after it also meets END and gives VI_SUCCESS. With END
    // suppressed, the count of 3 matches the 3-byte answer, so the read is complete without it.
    const ReadCase cases[] = {
        {"up to END", "A\nB\n", false, false, {{64, VI_SUCCESS, "A\nB\n"}}},
        {"term char first",
         "A\nB\n",
         true,
         false,
         {{64, VI_SUCCESS_TERM_CHAR, "A\n"}, {64, VI_SUCCESS, "B\n"}}},
        {"count first",
         "ABCDEF\n",
         true,
         false,
         {{2, VI_SUCCESS_MAX_CNT, "AB"}, {3, VI_SUCCESS_MAX_CNT, "CDE"}, {9, VI_SUCCESS, "F\n"}}},
        {"count ends on the term char",
         "AB\nC\n",
         true,
         false,
         {{3, VI_SUCCESS_TERM_CHAR, "AB\n"}, {2, VI_SUCCESS, "C\n"}}},
        {"END wins over the term char with it", "AB\n", true, false, {{3, VI_SUCCESS, "AB\n"}}},
        {"END suppressed: the count ends it",
         "AB\n",
         false,
         true,
         {{3, VI_SUCCESS_MAX_CNT, "AB\n"}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        script.answer = c.answer;
        const ViSession vi = openInstrument();
        ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termCharEnabled), VI_SUCCESS);
        ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, c.suppressEnd), VI_SUCCESS);
        ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
        for (const ReadStep& step : c.reads) {
            std::array<ViUInt8, 64> buffer{};
            // Starts at a value that no step expects, so a call that leaves the count unset is
            // noticed.
            ViUInt32 got = 99;
            EXPECT_EQ(Server::viRead(vi, buffer.data(), step.count, &got), step.status);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got), step.data);
        }
        visa.viClose(m_rm);
        m_rm = VI_NULL;
    }
}

TEST_F(VisaServerTest, RawAndFormattedReadsTakeFromOneBuffer)
{
    script.answer = "A\nB\n";
    const ViSession vi = openInstrument();
    ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
    std::array<ViUInt8, 8> raw{};
    ViUInt32 got = 0;
    // The 8 bytes asked for would cover the whole 4-byte answer, yet the read must stop after
    // "A\n" and leave "B\n" for the formatted read.
    ASSERT_EQ(Server::viRead(vi, raw.data(), raw.size(), &got), VI_SUCCESS_TERM_CHAR);
    std::array<char, 8> text{};
    EXPECT_EQ(visaScanf(visa, vi, "%t", text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "B\n") << "the formatted read goes on where the raw one stopped";
}

TEST_F(VisaServerTest, FlushOfTheReadBufferReadsOnToTheEnd)
{
    script.answer = "ABCDEFGH\n";
    const ViSession vi = openInstrument();
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
    std::array<ViUInt8, 8> buffer{};
    ViUInt32 got = 0;
    ASSERT_EQ(Server::viRead(vi, buffer.data(), 2, &got), VI_SUCCESS_MAX_CNT);
    // The 2-byte read left "CDEFGH\n" unread. The flush has to use that up to its END, so that the
    // next query's read begins with "NEXT".
    EXPECT_EQ(Server::viFlush(vi, VI_READ_BUF), VI_SUCCESS);
    script.answer = "NEXT\n";
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
    ASSERT_EQ(Server::viRead(vi, buffer.data(), buffer.size(), &got), VI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got), "NEXT\n");
    // Reading the buffer out and discarding it are two different actions on one buffer, so asking
    // for both is refused, as is a mask that names no action.
    EXPECT_EQ(Server::viFlush(vi, VI_READ_BUF | VI_READ_BUF_DISCARD), VI_ERROR_INV_MASK);
    EXPECT_EQ(Server::viFlush(vi, 0), VI_ERROR_INV_MASK);
}

// Over a transport that reads ahead, small reads in the middle of an answer are served from
// what one larger request brought, and nothing shows it but the number of requests: each read
// ends where it would have, and the buffer goes wherever the device drops its answer.
struct AheadStep {
    // Query, OtherSessionQuery, Clear and DiscardFlush ignore the fields below, whose defaults let
    // a step be written as its kind alone. FailingRead makes the transport refuse during that one
    // read, but it still has a count and expected data, because bytes already held are delivered
    // with the error.
    enum Kind { Read, Query, OtherSessionQuery, Clear, DiscardFlush, FailingRead } kind;
    ViUInt32 count = 0;
    ViStatus status = VI_SUCCESS;
    const char* data = "";
};

struct AheadCase {
    const char* name;
    const char* answer;
    char termChar; // '\0': none
    ViUInt32 timeout;
    std::vector<AheadStep> steps;
    std::vector<std::size_t> asked; // the reads the device saw
};

TEST_F(VisaServerTest, ReadingAheadChangesNothingButTheNumberOfRequests)
{
    using enum AheadStep::Kind;
    // Digits are bytes 0 to 9 and "a" is byte 10, which makes offsets easy to follow: after 4, 4
    // and 16 bytes have been fetched and 12 handed out, the 12 bytes "cdefghijklmn" are held.
    constexpr const char* kAnswer = "0123456789abcdefghijklmnopqrstuvwxyz!\n"; // 38 bytes
    // In the first case the third read fetches 16 bytes, hands out 7 and holds 9, so the fourth
    // needs no request and leaves 2. The fifth asks for 16 again and gets the last 8 with END, yet
    // reports VI_SUCCESS_MAX_CNT because 3 bytes remain; END is passed on with the last of them. A
    // read larger than the read-ahead size asks for its count less what is held: with 11 bytes
    // held, a count of 64 asks for 53.
    const AheadCase cases[] = {
        {"chunks across the end",
         kAnswer,
         '\0',
         2000,
         {{Read, 7, VI_SUCCESS_MAX_CNT, "0123456"},
          {Read, 7, VI_SUCCESS_MAX_CNT, "789abcd"},
          {Read, 7, VI_SUCCESS_MAX_CNT, "efghijk"},
          {Read, 7, VI_SUCCESS_MAX_CNT, "lmnopqr"},
          {Read, 7, VI_SUCCESS_MAX_CNT, "stuvwxy"},
          {Read, 7, VI_SUCCESS, "z!\n"}},
         // The first read as asked, the next timed at the read's own size, then read ahead.
         {7, 7, 16, 16}},
        {"END exactly at a chunk's end",
         "0123456789abcdefghijklmnopqrstu\n", // 32 bytes
         '\0',
         2000,
         {{Read, 8, VI_SUCCESS_MAX_CNT, "01234567"},
          {Read, 8, VI_SUCCESS_MAX_CNT, "89abcdef"},
          {Read, 8, VI_SUCCESS_MAX_CNT, "ghijklmn"},
          {Read, 8, VI_SUCCESS, "opqrstu\n"}},
         {8, 8, 16}},
        {"the term char inside what was read ahead",
         "aaaa,bbbbbbbbbbbb,cc,dddddddddddd\n",
         ',',
         2000,
         {{Read, 3, VI_SUCCESS_MAX_CNT, "aaa"},
          {Read, 3, VI_SUCCESS_TERM_CHAR, "a,"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "bbbb"},
          {Read, 12, VI_SUCCESS_TERM_CHAR, "bbbbbbbb,"},
          {Read, 12, VI_SUCCESS_TERM_CHAR, "cc,"},
          {Read, 64, VI_SUCCESS, "dddddddddddd\n"}},
         {3, 3, 16, 63}},
        {"the count first, then the rest in one large read",
         kAnswer,
         '\0',
         2000,
         {{Read, 5, VI_SUCCESS_MAX_CNT, "01234"},
          {Read, 5, VI_SUCCESS_MAX_CNT, "56789"},
          {Read, 5, VI_SUCCESS_MAX_CNT, "abcde"},
          {Read, 64, VI_SUCCESS, "fghijklmnopqrstuvwxyz!\n"}},
         {5, 5, 16, 53}},
        {"a new query drops what was read ahead of the old answer",
         kAnswer,
         '\0',
         2000,
         {{Read, 4, VI_SUCCESS_MAX_CNT, "0123"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "4567"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "89ab"},
          {Query},
          {Read, 64, VI_SUCCESS, kAnswer}},
         {4, 4, 16, 64}},
        {"so does another session's query of the same instrument",
         kAnswer,
         '\0',
         2000,
         {{Read, 4, VI_SUCCESS_MAX_CNT, "0123"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "4567"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "89ab"},
          {OtherSessionQuery},
          {Read, 64, VI_SUCCESS, kAnswer}},
         {4, 4, 16, 64}},
        {"and a clear",
         kAnswer,
         '\0',
         2000,
         {{Read, 4, VI_SUCCESS_MAX_CNT, "0123"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "4567"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "89ab"},
          {Clear},
          {Query},
          {Read, 64, VI_SUCCESS, kAnswer}},
         {4, 4, 16, 64}},
        {"a discard of the read buffer leaves what the device would still have",
         kAnswer,
         '\0',
         2000,
         {{Read, 4, VI_SUCCESS_MAX_CNT, "0123"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "4567"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "89ab"},
          {DiscardFlush},
          {Read, 64, VI_SUCCESS, "cdefghijklmnopqrstuvwxyz!\n"}},
         {4, 4, 16, 52}},
        {"a failure keeps the bytes read ahead before it",
         kAnswer,
         '\0',
         2000,
         {{Read, 4, VI_SUCCESS_MAX_CNT, "0123"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "4567"},
          {Read, 4, VI_SUCCESS_MAX_CNT, "89ab"},
          {FailingRead, 20, VI_ERROR_IO, "cdefghijklmn"}},
         {4, 4, 16, 16}},
        {"no time to wait: never more than the count",
         kAnswer,
         '\0',
         0,
         {{Read, 10, VI_SUCCESS_MAX_CNT, "0123456789"},
          {Read, 10, VI_SUCCESS_MAX_CNT, "abcdefghij"},
          {Read, 10, VI_SUCCESS_MAX_CNT, "klmnopqrst"},
          {Read, 10, VI_SUCCESS, "uvwxyz!\n"}},
         {10, 10, 10, 10}},
    };
    for (const AheadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the session is opened, since describe() and readAhead() both answer from it
        // from then on.
        script.readAhead = 16;
        script.answer = c.answer;
        const ViSession vi = openInstrument();
        ViSession other = VI_NULL;
        // A second session on the same instrument, so that its query replaces the device's output
        // behind the first session's back and the bytes held for the first must be dropped.
        ASSERT_EQ(visa.viOpen(m_rm, "TEST0::1::INSTR", VI_NO_LOCK, 0, &other), VI_SUCCESS);
        ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termChar != '\0'), VI_SUCCESS);
        // The cast to unsigned char keeps a character above 127 from being sign-extended into a
        // large attribute value.
        ASSERT_EQ(
            Server::viSetAttribute(vi, VI_ATTR_TERMCHAR, static_cast<unsigned char>(c.termChar)),
            VI_SUCCESS);
        ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_TMO_VALUE, c.timeout), VI_SUCCESS);
        ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
        // The script is reset once per test, not once per case, so the requests of the case before
        // have to be cleared here.
        script.asked.clear();
        for (const AheadStep& step : c.steps) {
            if (step.kind == Query || step.kind == OtherSessionQuery) {
                ASSERT_EQ(visaPrintf(visa, step.kind == Query ? vi : other, "Q?\n"), VI_SUCCESS);
                continue;
            }
            if (step.kind == Clear) {
                ASSERT_EQ(Server::viClear(vi), VI_SUCCESS);
                continue;
            }
            if (step.kind == DiscardFlush) {
                // Discards the buffers without dropping the 12 bytes read ahead: without reading
                // ahead they would still be in the device, so the next read of 64 returns them
                // first and asks for just 52 more.
                ASSERT_EQ(Server::viFlush(vi, VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD),
                          VI_SUCCESS);
                continue;
            }
            // Chosen anew at each read, so a refusal lasts for one step. In the failing case 12
            // bytes are held and 20 wanted; the request for more is refused, and the 12 come back
            // with VI_ERROR_IO.
            script.read = step.kind == FailingRead ? Failure::Refuses : Failure::None;
            std::array<ViUInt8, 64> buffer{};
            ViUInt32 got = 99;
            EXPECT_EQ(Server::viRead(vi, buffer.data(), step.count, &got), step.status)
                << statusName(step.status);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got), step.data);
        }
        script.read = Failure::None;
        // A read served wholly from held bytes adds no entry, so this list is where reading ahead
        // becomes visible.
        EXPECT_EQ(script.asked, c.asked);
        visa.viClose(m_rm);
        m_rm = VI_NULL;
    }
}

TEST_F(VisaServerTest, ALockWaitedForIsGrantedAsSoonAsAnotherThreadUnlocks)
{
    const ViSession holder = openInstrument();
    ViSession waiter = VI_NULL;
    ASSERT_EQ(visa.viOpen(m_rm, "TEST0::1::INSTR", VI_NO_LOCK, 0, &waiter), VI_SUCCESS);
    ASSERT_EQ(Server::viLock(holder, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);

    // The waiter's wait must not hold the library, or the holder could never unlock.
    std::thread unlocker([&] {
        // Gives the other thread time to start waiting. Should the unlock come first all the same,
        // the lock is simply granted at once and the checks below still hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(Server::viUnlock(holder), VI_SUCCESS);
    });
    const auto start = std::chrono::steady_clock::now();
    // A plain EXPECT, because an ASSERT would return here and destroy a thread that has not been
    // joined, which ends the program.
    EXPECT_EQ(Server::viLock(waiter, VI_EXCLUSIVE_LOCK, 20000, nullptr, nullptr), VI_SUCCESS);
    const auto waited = std::chrono::steady_clock::now() - start;
    unlocker.join();
    // The limit lies far above the 50 ms sleep and far below the 20 s time-out, so a slow machine
    // passes while a grant that came only at the time-out fails.
    EXPECT_LT(waited, std::chrono::seconds(10)) << "granted at the unlock, not at the time-out";
    EXPECT_EQ(Server::viWrite(holder, reinterpret_cast<ViConstBuf>("X"), 1, nullptr),
              VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(visa.viClose(waiter), VI_SUCCESS);
    EXPECT_EQ(Server::viWrite(holder, reinterpret_cast<ViConstBuf>("X"), 1, nullptr), VI_SUCCESS)
        << "closing the holding session released its lock";
}

// The standard's USB INSTR and RAW grammar: USB[board]::vendor::product::serial
// [::interface number][::INSTR|RAW], the IDs and the interface number as numbers.
TEST_F(VisaServerTest, ResourceNamesAreParsedAndOpenedByTheGrammar)
{
    // Expansion writes the interface type in capitals and fills in board 0 and the INSTR class
    // where they are left out. The other parts stay as given: 0x5a5a keeps its small letters,
    // 23130 stays decimal and an interface number of 0 is kept. A rejected name leaves the
    // expanded text empty.
    const struct {
        const char* name;
        ViStatus parsed; // viParseRsrc and viParseRsrcEx
        const char* expanded;
    } rows[] = {
        {"USB0::0x5A5A::0x0001::SN1::INSTR", VI_SUCCESS, "USB0::0x5A5A::0x0001::SN1::INSTR"},
        {"usb::0x5a5a::0x0001::SN1", VI_SUCCESS, "USB0::0x5a5a::0x0001::SN1::INSTR"},
        {"USB1::23130::1::SN1::0::INSTR", VI_SUCCESS, "USB1::23130::1::SN1::0::INSTR"},
        {"USB0::0x5A5A::0x0001::SN1::3::RAW", VI_SUCCESS, "USB0::0x5A5A::0x0001::SN1::3::RAW"},
        {"USB0::0x5A5A::0x0001::SN1::INSTR ", VI_ERROR_INV_RSRC_NAME, ""}, // a trailing blank
        {"USB0::0x5A5A::0x0001::SN1::INSTR\t", VI_ERROR_INV_RSRC_NAME, ""},
        {" USB0::0x5A5A::0x0001::SN1", VI_ERROR_INV_RSRC_NAME, ""},
        {"USB0::0x5A5A::0x0001::S N::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        {"USB0::vendor::0x0001::SN1::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        {"USB0::0xZZZZ::0x0001::SN1::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        {"USB0::0x5A5A::0x10000::SN1::INSTR", VI_ERROR_INV_RSRC_NAME, ""}, // over 16 bits
        {"USB0::0x5A5A::-1::SN1::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        {"USB0::0x5A5A::0x0001::SN1::abc::INSTR", VI_ERROR_INV_RSRC_NAME, ""}, // an extra part
        {"USB0::0x5A5A::0x0001::SN1::0::1::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        {"USB0::0x5A5A::0x0001::SN1::SOCKET", VI_ERROR_INV_RSRC_NAME, ""}, // no USB class
        {"USB0::0x5A5A::0x0001", VI_ERROR_INV_RSRC_NAME, ""},
        {"USB0::0x5A5A::::SN1", VI_ERROR_INV_RSRC_NAME, ""},
    };
    ASSERT_EQ(visa.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ViUInt16 type = 0;
        ViUInt16 board = 0;
        EXPECT_EQ(Server::viParseRsrc(m_rm, row.name, &type, &board), row.parsed);
        std::array<ViChar, VI_FIND_BUFLEN> resourceClass{};
        std::array<ViChar, VI_FIND_BUFLEN> expanded{};
        std::array<ViChar, VI_FIND_BUFLEN> alias{};
        EXPECT_EQ(Server::viParseRsrcEx(m_rm, row.name, &type, &board, resourceClass.data(),
                                        expanded.data(), alias.data()),
                  row.parsed);
        EXPECT_STREQ(expanded.data(), row.expanded);
        // A well-formed name reaches the bus, which has no such instrument.
        ViSession vi = 77;
        // The transport takes every name, so a well-formed USB name gets as far as
        // ScriptedBus::open(), which lists just the two TEST0 instruments. The two error codes
        // thus tell a name that was refused by the grammar from one that was looked up.
        EXPECT_EQ(visa.viOpen(m_rm, row.name, VI_NO_LOCK, 0, &vi),
                  row.parsed == VI_SUCCESS ? VI_ERROR_RSRC_NFOUND : VI_ERROR_INV_RSRC_NAME);
        // Unlike viOpenDefaultRM, which leaves the caller's variable alone on failure, a failed
        // viOpen sets it to VI_NULL.
        EXPECT_EQ(vi, VI_NULL);
    }
}

TEST_F(VisaServerTest, AReadWaitingOnOneInstrumentHoldsUpNoOtherCallAndEndsAtItsClose)
{
    script.silent = "TEST0::1::INSTR";
    waiting.reading = false;
    const ViSession waiter = openInstrument();
    // With no time-out the read can end only through interrupt(), so the VI_ERROR_ABORT below must
    // come from the close.
    ASSERT_EQ(Server::viSetAttribute(waiter, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
    // The reader thread writes this and got; they are looked at only after the join, which is what
    // makes the unlocked access correct.
    ViStatus readStatus = VI_SUCCESS;
    ViUInt32 got = 99;
    std::thread reader([&] {
        std::array<ViUInt8, 16> buffer{};
        readStatus = Server::viRead(waiter, buffer.data(), buffer.size(), &got);
    });
    {
        std::unique_lock<std::mutex> held(waiting.mutex);
        // Without this wait the calls below might run before the read has begun, and would then
        // prove nothing about a read that is waiting.
        waiting.changed.wait(held, [] { return waiting.reading; });
    }

    // With the library held by the waiting read, each of these would wait for ever.
    ViSession other = VI_NULL;
    ASSERT_EQ(visa.viOpen(m_rm, "TEST0::2::INSTR", VI_NO_LOCK, 0, &other), VI_SUCCESS);
    ASSERT_EQ(visaPrintf(visa, other, "Q?\n"), VI_SUCCESS);
    std::array<char, 16> answer{};
    EXPECT_EQ(visaScanf(visa, other, "%t", answer.data()), VI_SUCCESS);
    EXPECT_STREQ(answer.data(), "ANSWER,1\n");
    ViUInt32 timeout = 0;
    EXPECT_EQ(Server::viGetAttribute(waiter, VI_ATTR_TMO_VALUE, &timeout), VI_SUCCESS);
    EXPECT_EQ(timeout, VI_TMO_INFINITE) << "a waiting session's attributes are read at once";
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    std::array<ViChar, VI_FIND_BUFLEN> found{};
    EXPECT_EQ(visa.viFindRsrc(m_rm, "TEST0?*", &list, &count, found.data()), VI_SUCCESS);
    // Both listed instruments are found, including the one whose read is still waiting.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(visa.viClose(list), VI_SUCCESS);
    EXPECT_EQ(visa.viClose(other), VI_SUCCESS);

    // Must come before the join: the close is what wakes the read, and joining first would wait
    // for ever.
    EXPECT_EQ(visa.viClose(waiter), VI_SUCCESS);
    reader.join();
    EXPECT_EQ(readStatus, VI_ERROR_ABORT) << "the read ends with its session's close";
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(visa.viClose(waiter), VI_ERROR_INV_OBJECT);
}

} // namespace
