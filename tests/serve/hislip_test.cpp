// The HiSLIP server on the simulated library, with our own VISA library as the client: every
// message-based call, END, termination characters, clear, trigger, the status byte,
// remote/local, service requests, locks between sessions and between processes, both modes.
#include "hislip_served.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

// Each test starts a Served in this process and talks to it through the loaded client library, by
// way of a Session that opens one resource, writes, reads and closes again. The ServedHislip cases
// run once for each value of a flag that Served takes as prefersOverlapped; the lock and
// many-client tests leave it false. Expected answers follow configText(), where question Q<c>? on
// instrument i is answered A<i>-<c>, so a reply meant for another question shows by its text. The
// server is declared before the sessions in each test, so that they are destroyed, and closed,
// while it still runs.
extern char** environ;

namespace {

using served::client;
using served::resource;
using Clock = std::chrono::steady_clock;

// Owns its own resource manager session and one instrument session. A failed open is not reported
// here but kept in `opened`, which each test checks before it goes on.
struct Session {
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ViStatus opened = VI_ERROR_SYSTEM_ERROR;

    explicit Session(const std::string& name)
    {
        EXPECT_EQ(client().viOpenDefaultRM(&rm), VI_SUCCESS);
        // Stored instead of asserted: GoogleTest's ASSERT macros return from the function and so
        // cannot be used in a constructor.
        opened = client().viOpen(rm, name.c_str(), VI_NULL, served::kClientTimeoutMs, &vi);
        if (opened >= VI_SUCCESS) {
            // 2 s is less than the 5 s or 30 s the configured instruments wait, so the client
            // gives up before a server stuck in a read does.
            client().viSetAttribute(vi, VI_ATTR_TMO_VALUE, served::kClientTimeoutMs);
        }
    }
    // In VISA, closing the resource manager session closes the sessions opened through it, so `vi`
    // needs no call of its own.
    ~Session() { client().viClose(rm); }
    // A copy would close the same resource manager session a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sets the END attribute on each call, since it stays with the session: a piece sent without
    // END would otherwise leave the next message without one.
    ViStatus send(const std::string& text, bool end = true) const
    {
        client().viSetAttribute(vi, VI_ATTR_SEND_END_EN, end ? VI_TRUE : VI_FALSE);
        ViUInt32 count = 0;
        return client().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                static_cast<ViUInt32>(text.size()), &count);
    }
    struct Read {
        ViStatus status;
        std::string data;
    };
    // One read of at most `size` bytes, cut down to what arrived. The default of 1 MiB holds the
    // longest answer, the trace of 100009 bytes, in a single read. The status is handed back as it
    // is, because some tests expect a termination character or a full count instead of plain
    // success.
    Read receive(std::size_t size = 1 << 20) const
    {
        std::string data(size, '\0');
        ViUInt32 count = 0;
        const ViStatus status = client().viRead(vi, reinterpret_cast<ViBuf>(data.data()),
                                                static_cast<ViUInt32>(size), &count);
        data.resize(count);
        return {status, data};
    }
    // Adds the line feed itself, so callers pass the bare question. Failures are recorded without
    // stopping the test, and whatever was read is still returned for comparison.
    std::string query(const std::string& text) const
    {
        EXPECT_EQ(send(text + "\n"), VI_SUCCESS);
        const Read read = receive();
        EXPECT_EQ(read.status, VI_SUCCESS) << text;
        return read.data;
    }
};

// Builds a definite-length block: '#', the number of length digits, the length, the data and a
// line feed. The 3004 characters used below give "#43004" before the data. The digit count has to
// be a single digit itself, so the text must stay below 1000000000 bytes.
std::string block(const std::string& text)
{
    const std::string length = std::to_string(text.size());
    return "#" + std::to_string(length.size()) + length + text + "\n";
}

class ServedHislip : public ::testing::TestWithParam<bool> {};

TEST_P(ServedHislip, AnswersWhatIsAskedAndNothingElse)
{
    // The time-out is the constructor's default, spelled out only to reach the second argument.
    served::Served server(std::chrono::milliseconds(10'000), GetParam());
    ASSERT_TRUE(server.running());
    Session session(resource(0));
    ASSERT_EQ(session.opened, VI_SUCCESS);
    const struct {
        std::vector<std::string> pieces; // each sent without END but the last
        std::string answer;
    } rows[] = {
        {{"*IDN?\n"}, "Brightbench Labs,SRV,0,1.0\n"},
        {{"*ID", "N?\n"}, "Brightbench Labs,SRV,0,1.0\n"}, // END only with the last piece
        {{"*ESE 4;*ESE?\n"}, "4\n"},
        {{"Q0?"}, "A0-0\n"}, // no line feed: END alone ends it
        {{"BLOCK?\n"}, block(";?\"'" + std::string(3000, 'x'))},
        // No query: a read here would wait out the instrument's 5 s and time the next out.
        {{"*CLS\n"}, ""},
        {{"*ESE 1;*SRE 0\n"}, ""},
        {{"SYST:TEXT \"is it?\"\n"}, ""},
        {{"SYST:TEXT 'is; it?'\n"}, ""},
        {{"SYST:DATA #15ab?;c\n"}, ""},
        {{"SYST:DATA #0ab?;c\n"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pieces.back());
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            // Only the last piece carries END: of "*ID" and "N?\n", the first is sent with 1 == 2,
            // false, and the second with 2 == 2, true.
            ASSERT_EQ(session.send(row.pieces[i], i + 1 == row.pieces.size()), VI_SUCCESS);
        }
        // An empty answer means that no read is made at all, not that an empty reply is expected.
        if (!row.answer.empty()) {
            const auto read = session.receive();
            EXPECT_EQ(read.status, VI_SUCCESS);
            EXPECT_EQ(read.data, row.answer);
        }
        EXPECT_EQ(session.query("*OPC?"), "1\n"); // nothing stale before it
    }
    // Longer than one message of either side: one answer all the same.
    const std::string trace = session.query("WAV?");
    // Eight characters of header, 100000 bytes of data and the closing line feed make 100009.
    EXPECT_EQ(trace.substr(0, 8), "#6100000");
    EXPECT_EQ(trace.size(), 100000u + 9);
}

// Turns ordinary arguments into the va_list that viVPrintf and viVScanf take; one function pointer
// type fits both. Nothing checks the arguments against the format here, so callers must match them
// themselves.
ViStatus formatted(ViStatus(VI_CALL* call)(ViSession, ViConstString, ViVAList), ViSession vi,
                   const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const ViStatus status = call(vi, format, arguments);
    va_end(arguments);
    return status;
}

// A job of the library's, waited for on the session's queue: its status and count.
std::pair<ViStatus, ViUInt32> completion(ViSession vi)
{
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    ViStatus status = VI_ERROR_SYSTEM_ERROR;
    ViUInt32 count = 0;
    // The session must have its completion events enabled for the queue beforehand. If none comes
    // in time, the error status and zero count set above are returned and the caller's check
    // fails.
    if (client().viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, served::kClientTimeoutMs, &type,
                               &event) == VI_SUCCESS) {
        client().viGetAttribute(event, VI_ATTR_STATUS, &status);
        client().viGetAttribute(event, VI_ATTR_RET_COUNT_32, &count);
        // An event taken from the queue belongs to whoever waited for it and has to be closed.
        client().viClose(event);
    }
    return {status, count};
}

TEST_P(ServedHislip, EveryMessageCallGoesThrough)
{
    served::Served server(std::chrono::milliseconds(10'000), GetParam());
    ASSERT_TRUE(server.running());
    Session session(resource(6));
    ASSERT_EQ(session.opened, VI_SUCCESS);
    const ViSession vi = session.vi;
    // Questions 6, 14 and 22 all belong to instrument 6 (each leaves 6 when divided by 8), yet
    // have different answers, so a reply left over from one row cannot pass for the next.
    const struct {
        const char* name;
        std::function<std::string()> ask;
        const char* answer;
    } rows[] = {
        {"viVPrintf, viVScanf",
         [&] {
             char answer[256] = {};
             // In VISA's formatted output, a "\n" in the format also sends END and flushes the
             // buffer, so this row needs no viFlush.
             EXPECT_EQ(formatted(client().viVPrintf, vi, "%s\n", "Q6?"), VI_SUCCESS);
             EXPECT_EQ(formatted(client().viVScanf, vi, "%t", answer), VI_SUCCESS);
             return std::string(answer);
         },
         "A6-6\n"},
        {"viBufWrite, viFlush, viBufRead",
         [&] {
             ViUInt32 count = 0;
             EXPECT_EQ(client().viBufWrite(vi, reinterpret_cast<ViConstBuf>("Q14?\n"), 5, &count),
                       VI_SUCCESS);
             // viBufWrite may leave these five bytes in the write buffer; the flush sends the
             // question before the read starts.
             EXPECT_EQ(client().viFlush(vi, VI_WRITE_BUF), VI_SUCCESS);
             char answer[256] = {};
             // Success codes above VI_SUCCESS, such as one for a full count, are accepted too.
             EXPECT_GE(
                 client().viBufRead(vi, reinterpret_cast<ViBuf>(answer), sizeof answer - 1, &count),
                 VI_SUCCESS);
             return std::string(answer, count);
         },
         "A6-14\n"},
        {"viWriteAsync, viReadAsync",
         [&] {
             // Enabled before the first job starts, as a completion is not queued while its event
             // type is disabled.
             EXPECT_EQ(client().viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL),
                       VI_SUCCESS);
             ViJobId job = 0;
             EXPECT_EQ(client().viWriteAsync(vi, reinterpret_cast<ViConstBuf>("Q22?\n"), 5, &job),
                       VI_SUCCESS);
             // The write is waited for before the read starts: both jobs report to the same queue,
             // and completion() does not look at which job an event is for.
             EXPECT_EQ(completion(vi).first, VI_SUCCESS);
             // Static because the library fills it after viReadAsync has returned; if the wait
             // timed out, a local array could be gone while the job still ran.
             static char answer[256];
             EXPECT_EQ(
                 client().viReadAsync(vi, reinterpret_cast<ViBuf>(answer), sizeof answer, &job),
                 VI_SUCCESS);
             const auto [status, count] = completion(vi);
             EXPECT_EQ(status, VI_SUCCESS);
             return std::string(answer, count);
         },
         "A6-22\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.ask(), row.answer);
    }
}

TEST_P(ServedHislip, ReadsStopAtTheTerminationCharacterAndTheCount)
{
    served::Served server(std::chrono::milliseconds(10'000), GetParam());
    ASSERT_TRUE(server.running());
    Session session(resource(0));
    ASSERT_EQ(session.opened, VI_SUCCESS);
    client().viSetAttribute(session.vi, VI_ATTR_TERMCHAR, ';');
    client().viSetAttribute(session.vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    // The one answer "left;right\n" is taken in three reads, each ended by a different cause:
    // "left;" by the termination character, which is kept in the data, "rig" by the count of 3,
    // and "ht\n" by END. Each read must go on where the one before it stopped.
    ASSERT_EQ(session.send("TERM?\n"), VI_SUCCESS);
    auto read = session.receive();
    EXPECT_EQ(read.status, VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(read.data, "left;");
    read = session.receive(3);
    EXPECT_EQ(read.status, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(read.data, "rig");
    read = session.receive();
    EXPECT_EQ(read.status, VI_SUCCESS);
    EXPECT_EQ(read.data, "ht\n");
}

TEST_P(ServedHislip, ClearEndsAnUnreadAnswerAndAReadUnderWay)
{
    served::Served server(std::chrono::milliseconds(10'000), GetParam());
    ASSERT_TRUE(server.running());
    Session session(resource(1));
    ASSERT_EQ(session.opened, VI_SUCCESS);
    // A second client of the same instrument, needed to see from outside whether the lock outlives
    // the clear.
    const Session rival(resource(1));
    ASSERT_EQ(rival.opened, VI_SUCCESS);
    // An answer sent and never read, then a query the instrument never answers: the server
    // waits up to the instrument's 30 s, and the clear must not, also while the client holds a
    // lock, which the clear leaves as it was.
    const Session elsewhere(resource(7));
    ASSERT_EQ(elsewhere.opened, VI_SUCCESS);
    ViChar key[VI_FIND_BUFLEN] = {};
    const struct {
        const char* what;
        ViAccessMode lock; // VI_NO_LOCK: none
    } rows[] = {
        {"no lock", VI_NO_LOCK},
        {"an exclusive lock", VI_EXCLUSIVE_LOCK},
        {"a shared lock", VI_SHARED_LOCK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.lock != VI_NO_LOCK) {
            // With no key requested, VISA makes one up for a shared lock and writes it to `key`.
            ASSERT_GE(client().viLock(session.vi, row.lock, 1000, nullptr, key), VI_SUCCESS);
        }
        for (const char* unanswered : {"*IDN?\n", "NEVER?\n"}) {
            SCOPED_TRACE(unanswered);
            ASSERT_EQ(session.send(unanswered), VI_SUCCESS);
            // Meanwhile another instrument's client is served as ever.
            EXPECT_EQ(elsewhere.query("Q7?"), "A7-7\n");
            EXPECT_EQ(client().viClear(session.vi), VI_SUCCESS);
            // An identity still queued would come back here in place of "A1-1", and a server still
            // waiting on "NEVER?" would run past the client's 2 s.
            EXPECT_EQ(session.query("Q1?"), "A1-1\n");
        }
        if (row.lock != VI_NO_LOCK) {
            // The time-out is the wanted result: after two clears the lock is still held, and even
            // a shared one keeps an exclusive one out.
            EXPECT_EQ(client().viLock(rival.vi, VI_EXCLUSIVE_LOCK, 100, nullptr, nullptr),
                      VI_ERROR_TMO);
            // Given back so that the next row starts without a lock.
            EXPECT_EQ(client().viUnlock(session.vi), VI_SUCCESS);
        }
    }
}

TEST_P(ServedHislip, TriggerStatusByteAndRemoteLocalReachTheInstrument)
{
    served::Served server(std::chrono::milliseconds(10'000), GetParam());
    ASSERT_TRUE(server.running());
    Session session(resource(2));
    ASSERT_EQ(session.opened, VI_SUCCESS);

    EXPECT_EQ(client().viAssertTrigger(session.vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    // Asked after the trigger to see that it left no error queued in the instrument.
    EXPECT_EQ(session.query("SYST:ERR?"), "+0,\"No error\"\n");

    ViUInt16 statusByte = 0xFF;
    ASSERT_EQ(session.send("*IDN?\n"), VI_SUCCESS);
    // The query reaches the instrument before the status is read, and once its answer is out
    // of the instrument a synchronized server still shows it available until the client has
    // read it (in overlapped mode MAV is the instrument's alone).
    ASSERT_EQ(client().viReadSTB(session.vi, &statusByte), VI_SUCCESS);
    // 0x10 is bit 4 of the status byte, message available.
    if (!GetParam()) {
        EXPECT_NE(statusByte & 0x10, 0) << int{statusByte};
    }
    EXPECT_EQ(session.receive().data, "Brightbench Labs,SRV,2,1.0\n");
    ASSERT_EQ(client().viReadSTB(session.vi, &statusByte), VI_SUCCESS);
    // Once the answer has been read, the bit has to be clear in both modes.
    EXPECT_EQ(statusByte & 0x10, 0) << int{statusByte};

    // The VISA constants run without a gap from 0 to 6, so counting covers each mode. The query
    // afterwards shows that the instrument still answers after all of them.
    for (ViUInt16 mode = VI_GPIB_REN_DEASSERT; mode <= VI_GPIB_REN_ADDRESS_GTL; ++mode) {
        EXPECT_EQ(client().viGpibControlREN(session.vi, mode), VI_SUCCESS) << mode;
    }
    EXPECT_EQ(session.query("Q2?"), "A2-2\n");
}

TEST_P(ServedHislip, ServiceRequestsReachTheClient)
{
    served::Served server(std::chrono::milliseconds(10'000), GetParam());
    ASSERT_TRUE(server.running());
    Session session(resource(3));
    ASSERT_EQ(session.opened, VI_SUCCESS);
    // Enabled before anything can raise a request, since VISA does not queue events of a disabled
    // type.
    ASSERT_EQ(client().viEnableEvent(session.vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL),
              VI_SUCCESS);
    // 16 is bit 4, so a waiting answer alone is enough to request service. It goes in a message of
    // its own, ahead of the query that makes use of it.
    ASSERT_EQ(session.send("*SRE 16\n"), VI_SUCCESS);
    ASSERT_EQ(session.send("*IDN?\n"), VI_SUCCESS); // the answer waiting raises MAV
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    ASSERT_EQ(client().viWaitOnEvent(session.vi, VI_EVENT_SERVICE_REQ, served::kClientTimeoutMs,
                                     &type, &event),
              VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
    client().viClose(event);
    // The request only announces the answer, which must still be there to read.
    EXPECT_EQ(session.receive().data, "Brightbench Labs,SRV,3,1.0\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, ServedHislip, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             // The name becomes the last part of the test's name, so it must be
                             // unique and made of letters, digits or underscores.
                             return mode.param ? "Overlapped" : "Synchronized";
                         });

// A query from `session` that must wait for a lock another holds: it has not come back while
// the holder keeps the lock, and comes back once it lets go.
void expectWaitsForLock(const Session& waiting, const Session& holder, const std::string& query,
                        const std::string& answer)
{
    // std::launch::async forces a thread. A deferred call would not start until get(), after the
    // unlock, and would not show any waiting.
    auto asked = std::async(std::launch::async, [&] { return waiting.query(query); });
    // 300 ms lies well inside the client's 2 s, so a query not back by then is waiting and has not
    // timed out.
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // This gives up the holder's lock, so the caller has to take a new one before it relies on it
    // again.
    EXPECT_EQ(client().viUnlock(holder.vi), VI_SUCCESS);
    EXPECT_EQ(asked.get(), answer);
}

TEST(ServedHislipLocks, ExclusiveAndSharedHoldBetweenClients)
{
    served::Served server;
    ASSERT_TRUE(server.running());
    const Session first(resource(4, 1));
    const Session second(resource(4, 2));
    const Session third(resource(4, 3));
    ASSERT_EQ(first.opened, VI_SUCCESS);
    ASSERT_EQ(second.opened, VI_SUCCESS);
    ASSERT_EQ(third.opened, VI_SUCCESS);

    ASSERT_EQ(client().viLock(first.vi, VI_EXCLUSIVE_LOCK, 1000, nullptr, nullptr), VI_SUCCESS);
    // The short wait only has to run out, while the next line shows that the holder itself is
    // still served.
    EXPECT_EQ(client().viLock(second.vi, VI_EXCLUSIVE_LOCK, 100, nullptr, nullptr), VI_ERROR_TMO);
    EXPECT_EQ(first.query("Q4?"), "A4-4\n");
    expectWaitsForLock(second, first, "Q12?", "A4-12\n");

    ViChar key[256] = {};
    // The second client shares the lock because it names the same key, "bench"; the third names
    // "other" and has to time out.
    ASSERT_EQ(client().viLock(first.vi, VI_SHARED_LOCK, 1000, "bench", key), VI_SUCCESS);
    ASSERT_EQ(client().viLock(second.vi, VI_SHARED_LOCK, 1000, "bench", key), VI_SUCCESS);
    EXPECT_EQ(client().viLock(third.vi, VI_SHARED_LOCK, 100, "other", key), VI_ERROR_TMO);
    EXPECT_EQ(first.query("Q4?"), "A4-4\n");
    EXPECT_EQ(second.query("Q12?"), "A4-12\n");
    // The second client lets go first, so that the first is the last holder and its unlock in
    // expectWaitsForLock() frees the instrument for the third.
    EXPECT_EQ(client().viUnlock(second.vi), VI_SUCCESS);
    expectWaitsForLock(third, first, "Q20?", "A4-20\n");
}

TEST(ServedHislipLocks, AKilledClientsLockGoesWithIt)
{
    served::Served server;
    ASSERT_TRUE(server.running());
    // Carries the holder's standard output, so the test can wait until the lock is really taken
    // instead of sleeping.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    const std::string name = resource(5, 9);
    char* arguments[] = {const_cast<char*>(BENCHTALK_LOCK_HOLDER),
                         const_cast<char*>(BENCHTALK_LIBRARY), const_cast<char*>(name.c_str()),
                         nullptr};
    pid_t holder = 0;
    // The holder runs as a separate process, so killing it ends its connection without any unlock
    // or close from the library.
    ASSERT_EQ(::posix_spawn(&holder, BENCHTALK_LOCK_HOLDER, &actions, nullptr, arguments, environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char said[16] = {};
    // Blocks until the holder writes or exits. If it exits without a word, read returns 0 instead
    // of hanging, because this process has closed its own writing end.
    EXPECT_GT(::read(ready[0], said, sizeof said - 1), 0);
    ::close(ready[0]);
    EXPECT_STREQ(said, "locked\n");

    const Session session(resource(5));
    ASSERT_EQ(session.opened, VI_SUCCESS);
    // Shows that the lock is held before the kill; otherwise the success further down would prove
    // nothing.
    EXPECT_EQ(client().viLock(session.vi, VI_EXCLUSIVE_LOCK, 100, nullptr, nullptr), VI_ERROR_TMO);
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Up to 5 s, since the server has to notice the closed connection before it can release the
    // lock.
    EXPECT_EQ(client().viLock(session.vi, VI_EXCLUSIVE_LOCK, 5000, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(session.query("Q5?"), "A5-5\n");
}

// 64 clients, 8 on each instrument, each asking its own question under its own exclusive
// lock (the instrument has one answer queue, as a real one does): every answer is the one
// asked for.
TEST(ServedHislipMany, AnswersAreNeverMixed)
{
    served::Served server;
    ASSERT_TRUE(server.running());
    constexpr unsigned kClients = served::kInstruments * served::kClientsPerInstrument;
    constexpr int kRounds = 10;
    // Failures in the threads are counted here and checked once at the end, after all threads have
    // been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < kClients; ++c) {
        clients.emplace_back([c, &wrong] {
            // The same division as in configText(): client 13 goes to instrument 5, asks "Q13?"
            // and expects "A5-13".
            const unsigned instrument = c % served::kInstruments;
            const Session session(resource(instrument, 1 + c));
            if (session.opened != VI_SUCCESS) {
                ++wrong;
                return;
            }
            // Longer than the usual 2 s, because eight clients take turns on each instrument.
            client().viSetAttribute(session.vi, VI_ATTR_TMO_VALUE, 20'000);
            const std::string question = "Q" + std::to_string(c) + "?\n";
            const std::string answer =
                "A" + std::to_string(instrument) + "-" + std::to_string(c) + "\n";
            for (int round = 0; round < kRounds; ++round) {
                if (client().viLock(session.vi, VI_EXCLUSIVE_LOCK, 20'000, nullptr, nullptr) !=
                    VI_SUCCESS) {
                    ++wrong;
                    // No lock was granted, so the unlock below must be skipped.
                    continue;
                }
                // If the send fails, the read is not tried, as it could only wait for an answer
                // that was not asked for.
                if (session.send(question) != VI_SUCCESS || session.receive().data != answer) {
                    ++wrong;
                }
                // Reached after a wrong answer too, so that one failure does not keep the
                // instrument's other clients out.
                client().viUnlock(session.vi);
            }
        });
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
