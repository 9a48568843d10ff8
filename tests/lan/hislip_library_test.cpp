// Our VISA library, loaded as any client loads it, on the emulated HiSLIP instrument served in
// this process (in the test's own network namespace): messages, modes, clear, status, service
// requests, locks, attributes, and the server's faults, each ending with a clear status.
#include "all_operations.h"
#include "emulated_instrument.h"
#include "hislip_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using hislip_server::FatalStep;
using hislip_server::ServerOptions;
using Clock = std::chrono::steady_clock;

// Used for opening, for reads and writes, and for waits on events; tests that need a shorter or
// longer wait set their own.
constexpr ViUInt32 kTimeoutMs = 2000;

// The library is loaded once for the tests in this file, at the first call, and stays loaded
// between them.
AllOperations& visa()
{
    static AllOperations loaded = [] {
        AllOperations operations;
        if (!operations.load(BENCHTALK_LIBRARY)) {
            ADD_FAILURE() << dlerror();
        }
        return operations;
    }();
    return loaded;
}

// Holds the server and the resource manager of one test. serve() comes first, because name() asks
// the server for its port and open() needs the resource manager. Sessions a test leaves open are
// closed along with the resource manager, as VISA defines.
class Hislip : public ::testing::Test {
  protected:
    // May be called again within a test to go on with other options; name() then gives the new
    // server's port.
    void serve(const ServerOptions& options = {})
    {
        // The new server is built before the old one is destroyed, so the two do not share a port.
        m_server = std::make_unique<hislip_server::Server>(options);
        ASSERT_NE(m_server->port(), 0);
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override
    {
        // Null when serve() was not called or when the test has closed the resource manager
        // itself.
        if (m_rm != VI_NULL) {
            visa().viClose(m_rm);
        }
    }
    // The port follows the sub-address after a comma, as in "hislip0,50000", since the server is
    // not on the usual HiSLIP port.
    std::string name(const std::string& subAddress = "hislip0") const
    {
        return "TCPIP0::127.0.0.1::" + subAddress + "," + std::to_string(m_server->port()) +
               "::INSTR";
    }
    // Returns the status of viOpen, so tests can expect failures from it; session() is for those
    // that count on success.
    ViStatus open(ViSession& vi, const std::string& subAddress = "hislip0")
    {
        const ViStatus status =
            visa().viOpen(m_rm, name(subAddress).c_str(), VI_NULL, kTimeoutMs, &vi);
        // VISA errors are negative and warnings positive, so this takes in an opening that ended
        // with a warning.
        if (status >= VI_SUCCESS) {
            visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs);
        }
        return status;
    }
    ViSession session()
    {
        ViSession vi = VI_NULL;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // failure the caller gets VI_NULL.
        EXPECT_EQ(open(vi), VI_SUCCESS);
        return vi;
    }
    // Adds no line end, which lets tests send part of a message; query() adds it.
    static ViStatus send(ViSession vi, const std::string& text)
    {
        ViUInt32 count = 0;
        return visa().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                              static_cast<ViUInt32>(text.size()), &count);
    }
    struct Read {
        ViStatus status;
        std::string data;
    };
    // One viRead of at most the given size. An answer that is longer stays for the next call, and
    // the status tells which case it was.
    static Read receive(ViSession vi, std::size_t size = 4096)
    {
        std::string data(size, '\0');
        ViUInt32 count = 0;
        const ViStatus status = visa().viRead(vi, reinterpret_cast<ViBuf>(data.data()),
                                              static_cast<ViUInt32>(size), &count);
        // Cut to the bytes that were read, so comparisons do not see the zeros that filled the
        // buffer.
        data.resize(count);
        return {status, data};
    }
    // Drops the status of the read, so a failed one shows as missing or short text. Answers over
    // 65536 bytes would come back incomplete.
    static std::string query(ViSession vi, const std::string& text)
    {
        EXPECT_EQ(send(vi, text + "\n"), VI_SUCCESS);
        return receive(vi, 65536).data;
    }

    std::unique_ptr<hislip_server::Server> m_server;
    ViSession m_rm = VI_NULL;
};

TEST_F(Hislip, AnswersEachQueryWhole)
{
    serve();
    const ViSession vi = session();
    // The *IDN? answer has no newline, so its read can end only by the END that closes the
    // message.
    const struct {
        const char* command;
        const char* answer;
    } rows[] = {
        {"*IDN?", "BenchTalk,Emulated HiSLIP,hislip0,1.0"},
        {"ECHO? hello", "hello\n"},
        {"*ESE 4;*ESE?", "4\n"},
        {"LONG? 3000", nullptr}, // several of the server's 256-byte-free messages
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        const std::string answer = query(vi, row.command);
        // A null answer stands for the generated pattern, which is too long to write in the table.
        EXPECT_EQ(answer, row.answer ? row.answer : patternText(3000));
    }
    ViSession other = VI_NULL;
    // The first session is still open: two run side by side on one server, each answered by its
    // own sub-address.
    ASSERT_EQ(open(other, "hislip1"), VI_SUCCESS);
    EXPECT_EQ(query(other, "*IDN?"), "BenchTalk,Emulated HiSLIP,hislip1,1.0");
}

TEST_F(Hislip, ReadStopsInsideAMessageAndTheNextContinues)
{
    serve();
    const ViSession vi = session();
    ASSERT_EQ(send(vi, "ECHO? abcdefgh\n"), VI_SUCCESS);
    // The answer is 9 bytes with its newline: 3 are read here and 6 are left for the next read.
    const Read first = receive(vi, 3);
    EXPECT_EQ(first.status, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(first.data, "abc");
    const Read rest = receive(vi);
    EXPECT_EQ(rest.status, VI_SUCCESS);
    EXPECT_EQ(rest.data, "defgh\n");
    // An answer that ends exactly at the count ends with END.
    ASSERT_EQ(send(vi, "ECHO? xy\n"), VI_SUCCESS);
    // "xy\n" is 3 bytes, so count and END are reached together. VI_SUCCESS_MAX_CNT would send the
    // caller back for data that does not exist.
    EXPECT_EQ(receive(vi, 3).status, VI_SUCCESS);
}

TEST_F(Hislip, TermCharEndsAReadInsideAPayload)
{
    serve();
    const ViSession vi = session();
    // The character has no effect until it is enabled by the next attribute.
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TERMCHAR, ','), VI_SUCCESS);
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(send(vi, "ECHO? 1,2,3\n"), VI_SUCCESS);
    // One answer gives three reads. The last part has no comma, so END finishes it and the status
    // is plain VI_SUCCESS.
    const Read rows[] = {
        {VI_SUCCESS_TERM_CHAR, "1,"}, {VI_SUCCESS_TERM_CHAR, "2,"}, {VI_SUCCESS, "3\n"}};
    for (const Read& row : rows) {
        const Read got = receive(vi);
        EXPECT_EQ(got.status, row.status) << row.data;
        EXPECT_EQ(got.data, row.data);
    }
}

TEST_F(Hislip, BlockComesWholeThroughMessagesOfTheAgreedSize)
{
    // Messages small enough to be read through the inbox, and ones large enough to be read
    // straight into the caller's memory with the next header taken in the same receive.
    serve();
    const ViSession vi = session();
    // Filled to the agreed size, messages of 64 KB make about 46 for this block and those of 1024
    // KB make 3.
    for (const ViUInt32 kb : {64u, 1024u}) {
        SCOPED_TRACE(kb);
        ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, kb), VI_SUCCESS);
        constexpr std::size_t kSize = 3'000'000;
        ASSERT_EQ(send(vi, "BLOCK? " + std::to_string(kSize) + "\n"), VI_SUCCESS);
        const std::string header = blockHeader(kSize);
        // Room for exactly the header, the block and the closing newline, so a lost or doubled
        // byte shows in the size.
        const Read got = receive(vi, kSize + header.size() + 1);
        ASSERT_EQ(got.status, VI_SUCCESS);
        // ASSERT, because the loop below indexes up to this size.
        ASSERT_EQ(got.data.size(), header.size() + kSize + 1);
        EXPECT_EQ(got.data.substr(0, header.size()), header);
        // Mismatches are counted and checked once; an expectation per byte could print three
        // million failures.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kSize; ++i) {
            wrong +=
                static_cast<std::uint8_t>(got.data[header.size() + i]) != blockByte(i) ? 1u : 0u;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(got.data.back(), '\n');
    }
}

TEST_F(Hislip, WritesNoLargerThanTheServerTakes)
{
    ServerOptions options;
    options.maximumMessageSize = 256; // larger messages are refused with Error
    serve(options);
    const ViSession vi = session();
    constexpr std::size_t kSize = 5000;
    // The command, the block header, 5000 bytes and a newline make one message for the caller, but
    // need at least 20 on the wire at 256 bytes each.
    std::string data = "DATA " + blockHeader(kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        data += static_cast<char>(blockByte(i));
    }
    ASSERT_EQ(send(vi, data + "\n"), VI_SUCCESS);
    // The server reports on what it put together, so a refused or misplaced piece would change
    // this answer.
    EXPECT_EQ(query(vi, "DATA?"), "5000 exact\n");
}

TEST_F(Hislip, AWriteTimedOutPartWayIsFinishedBeforeTheNextMessage)
{
    // In overlapped mode the server stops reading while an answer is unread, so a long write
    // backs up and times out inside a message; its rest must go before the clear's message,
    // or the server finds no header where one should be and the session ends.
    ServerOptions options;
    options.prefersOverlapped = true;
    serve(options);
    const ViSession vi = session();
    constexpr std::size_t kBlock = 16'000'000; // more than the server queues at once
    // The answer is deliberately left unread, which is what blocks the write that follows.
    ASSERT_EQ(send(vi, "BLOCK? " + std::to_string(kBlock) + "\n"), VI_SUCCESS);
    // Short, so that the blocked write gives up quickly.
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
    // 48 MiB, meant to be far more than the connection's buffers take while nobody reads.
    const std::string flood(std::size_t{48} << 20, 'x');
    ViUInt32 count = 0;
    EXPECT_EQ(visa().viWrite(vi, reinterpret_cast<ViConstBuf>(flood.data()),
                             static_cast<ViUInt32>(flood.size()), &count),
              VI_ERROR_TMO);
    // Part of the message has gone out, so the session has to remember where it stopped.
    EXPECT_LT(count, flood.size());
    // The block needs the normal time-out again.
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs), VI_SUCCESS);
    const std::string header = blockHeader(kBlock);
    // Reading the answer lets the server take input again. It must come whole, although the write
    // was cut off in between.
    const Read block = receive(vi, header.size() + kBlock + 1);
    EXPECT_EQ(block.status, VI_SUCCESS);
    EXPECT_EQ(block.data.size(), header.size() + kBlock + 1);
    ASSERT_EQ(visa().viClear(vi), VI_SUCCESS);
    // Shows that the server found its headers in place after the interrupted message.
    EXPECT_EQ(query(vi, "ECHO? whole"), "whole\n");
}

TEST_F(Hislip, SendEndOffLeavesTheMessageOpen)
{
    serve();
    const ViSession vi = session();
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
    // Without END the server keeps waiting for the rest. The next write adds "message\n" with END,
    // and the two parts are carried out as the one command "ECHO? one message".
    ASSERT_EQ(send(vi, "ECHO? one "), VI_SUCCESS);
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE), VI_SUCCESS);
    EXPECT_EQ(query(vi, "message"), "one message\n");
}

TEST_F(Hislip, SynchronizedModeDropsTheUnreadAnswer)
{
    serve();
    const ViSession vi = session();
    // Starts at the value that is not expected, so a call that left it untouched would fail the
    // check.
    ViBoolean overlapped = VI_TRUE;
    ASSERT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, &overlapped), VI_SUCCESS);
    EXPECT_EQ(overlapped, VI_FALSE);
    ASSERT_EQ(send(vi, "ECHO? old\n"), VI_SUCCESS);
    // The read inside query() must skip "old\n" and give the answer to the later command.
    EXPECT_EQ(query(vi, "ECHO? new"), "new\n");
}

TEST_F(Hislip, OverlappedModeQueuesAnswersInOrder)
{
    serve();
    const ViSession vi = session();
    // Set before the first message. Unlike in synchronized mode, the unread answers below must all
    // survive the later queries.
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_TRUE), VI_SUCCESS);
    for (const char* word : {"one", "two", "three"}) {
        ASSERT_EQ(send(vi, std::string("ECHO? ") + word + "\n"), VI_SUCCESS);
    }
    for (const char* word : {"one", "two", "three"}) {
        EXPECT_EQ(receive(vi).data, std::string(word) + "\n");
    }
}

TEST_F(Hislip, SmallReadsInsideAnAnswerThenANewQueryInEachMode)
{
    // Small reads inside a long answer are served from what came at once; a new query then
    // drops the rest in synchronized mode, and leaves it whole, ahead of the next answer, in
    // overlapped mode.
    const std::string answer = patternText(3000);
    const struct {
        ViBoolean overlapped;
        // The answers still to be read after the new query. Three reads of 3 bytes have taken 9,
        // so overlapped mode has 2991 bytes of the old answer left.
        std::vector<std::string> after;
    } rows[] = {
        {VI_FALSE, {"next\n"}},
        {VI_TRUE, {answer.substr(9), "next\n"}},
    };
    serve();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.overlapped ? "overlapped" : "synchronized");
        const ViSession vi = session();
        ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, row.overlapped),
                  VI_SUCCESS);
        ASSERT_EQ(send(vi, "LONG? 3000\n"), VI_SUCCESS);
        // Reads at offsets 0, 3 and 6, each stopped by its count with the answer unfinished.
        for (std::size_t at = 0; at < 9; at += 3) {
            const Read piece = receive(vi, 3);
            EXPECT_EQ(piece.status, VI_SUCCESS_MAX_CNT);
            EXPECT_EQ(piece.data, answer.substr(at, 3));
        }
        // Sent while the long answer is partly read; what becomes of the rest is where the modes
        // differ.
        ASSERT_EQ(send(vi, "ECHO? next\n"), VI_SUCCESS);
        for (const std::string& expected : row.after) {
            const Read read = receive(vi, 65536);
            EXPECT_EQ(read.status, VI_SUCCESS);
            EXPECT_EQ(read.data, expected);
        }
        // The second row sets its mode on a new session, with nothing left over from the first.
        visa().viClose(vi);
    }
}

TEST_F(Hislip, ServerPreferenceChoosesTheMode)
{
    ServerOptions options;
    options.prefersOverlapped = true;
    serve(options);
    const ViSession vi = session();
    // The attribute is read without having been set, so the value comes from the opening. It
    // starts as VI_FALSE to make an untouched value fail.
    ViBoolean overlapped = VI_FALSE;
    ASSERT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, &overlapped), VI_SUCCESS);
    EXPECT_EQ(overlapped, VI_TRUE);
    ASSERT_EQ(send(vi, "ECHO? a\n"), VI_SUCCESS);
    ASSERT_EQ(send(vi, "ECHO? b\n"), VI_SUCCESS);
    EXPECT_EQ(receive(vi).data, "a\n");
    EXPECT_EQ(receive(vi).data, "b\n");
}

TEST_F(Hislip, ClearDropsTheAnswerAndTheSessionGoesOn)
{
    serve();
    const ViSession vi = session();
    // Long enough that, after the 10 bytes read below, nearly the whole answer is still on its way
    // when the clear is sent.
    ASSERT_EQ(send(vi, "LONG? 100000\n"), VI_SUCCESS);
    EXPECT_EQ(receive(vi, 10).status, VI_SUCCESS_MAX_CNT); // a read left inside the answer
    ASSERT_EQ(visa().viClear(vi), VI_SUCCESS);
    EXPECT_EQ(query(vi, "ECHO? after"), "after\n");
    // This time nothing is read before the clear, and the session must go through a second clear
    // as well as the first.
    ASSERT_EQ(send(vi, "ENDLESS?\n"), VI_SUCCESS);
    ASSERT_EQ(visa().viClear(vi), VI_SUCCESS);
    EXPECT_EQ(query(vi, "ECHO? again"), "again\n");
}

TEST_F(Hislip, StatusByteTriggerAndRemoteControl)
{
    serve();
    const ViSession vi = session();
    // Starts with all bits set, so the zero expected below has to come from the call.
    ViUInt16 statusByte = 0xFF;
    ASSERT_EQ(visa().viReadSTB(vi, &statusByte), VI_SUCCESS);
    EXPECT_EQ(statusByte, 0);
    ASSERT_EQ(send(vi, "*IDN?\n"), VI_SUCCESS);
    ASSERT_EQ(visa().viReadSTB(vi, &statusByte), VI_SUCCESS);
    EXPECT_EQ(statusByte & 0x10, 0x10); // MAV: the answer waits
    // The text does not matter here; reading it to the end is what makes the waiting-message bit
    // drop.
    receive(vi);
    ASSERT_EQ(visa().viReadSTB(vi, &statusByte), VI_SUCCESS);
    EXPECT_EQ(statusByte & 0x10, 0); // read whole (RMT-delivered told)

    ASSERT_EQ(visa().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    // Exactly one trigger must have arrived: 0 would mean it was lost, 2 that it was sent twice.
    EXPECT_EQ(query(vi, "TRIGGERS?"), "1\n");
    // One call sets both remote enable and local lockout, and the deassert below has to clear
    // both.
    ASSERT_EQ(visa().viGpibControlREN(vi, VI_GPIB_REN_ASSERT_LLO), VI_SUCCESS);
    EXPECT_EQ(query(vi, "REMOTE?"), "REN=1 LLO=1\n");
    ASSERT_EQ(visa().viGpibControlREN(vi, VI_GPIB_REN_DEASSERT), VI_SUCCESS);
    EXPECT_EQ(query(vi, "REMOTE?"), "REN=0 LLO=0\n");
}

TEST_F(Hislip, ServiceRequestReachesTheEventQueue)
{
    serve();
    const ViSession vi = session();
    // Enabled before the request is provoked, since VISA queues events only while their type is
    // enabled.
    ASSERT_EQ(visa().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // 16 is 0x10, the bit that tells of a waiting answer. The *IDN? answer is not read, so that
    // bit stays set.
    ASSERT_EQ(send(vi, "*SRE 16\n"), VI_SUCCESS);
    ASSERT_EQ(send(vi, "*IDN?\n"), VI_SUCCESS); // MAV, enabled: a request
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    ASSERT_EQ(visa().viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, kTimeoutMs, &type, &event),
              VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
    // An event taken from the queue belongs to the caller, who must close it.
    visa().viClose(event);
}

TEST_F(Hislip, RequestBetweenAnswerPiecesLeavesTheAnswerWhole)
{
    ServerOptions options;
    options.requestBetweenPieces = true;
    serve(options);
    const ViSession vi = session();
    // 1 KB messages split the 5000 bytes into at least 5 pieces, which gives the server gaps to
    // put requests in.
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 1), VI_SUCCESS);
    ASSERT_EQ(visa().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(query(vi, "LONG? 5000"), patternText(5000));
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    // Proves that a request did arrive, without which the whole answer above would show little.
    ASSERT_EQ(visa().viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, kTimeoutMs, &type, &event),
              VI_SUCCESS);
    visa().viClose(event);
}

TEST_F(Hislip, StaleAnswersAreDropped)
{
    ServerOptions options;
    options.staleMessageId = true;
    serve(options);
    const ViSession vi = session();
    // Repeated, so that an answer left over from one round would be read in the next and fail
    // there.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(query(vi, "ECHO? fresh"), "fresh\n");
    }
}

TEST_F(Hislip, LocksExclusiveAndShared)
{
    serve();
    const ViSession vi = session();
    // The session that holds the lock can still use the instrument, as the query shows.
    ASSERT_EQ(visa().viLock(vi, VI_EXCLUSIVE_LOCK, kTimeoutMs, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(query(vi, "ECHO? locked"), "locked\n");
    ASSERT_EQ(visa().viUnlock(vi), VI_SUCCESS);
    ViChar key[256] = {};
    // The key asked for must come back in the caller's buffer; another session would pass it to
    // share the lock. The exclusive lock was released first, so this one is not nested in it.
    ASSERT_EQ(visa().viLock(vi, VI_SHARED_LOCK, kTimeoutMs, "bench", key), VI_SUCCESS);
    EXPECT_STREQ(key, "bench");
    ASSERT_EQ(visa().viUnlock(vi), VI_SUCCESS);
}

TEST_F(Hislip, LockNeverGrantedEndsAtItsTimeout)
{
    ServerOptions options;
    options.lockNeverGranted = true;
    serve(options);
    const ViSession vi = session();
    const auto start = Clock::now();
    // The lock's own 300 ms must count and not the session's 2000; the limit of 550 ms tells the
    // two apart.
    EXPECT_EQ(visa().viLock(vi, VI_EXCLUSIVE_LOCK, 300, nullptr, nullptr), VI_ERROR_TMO);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300 + 250));
    // A lock that timed out must leave the channels in step.
    EXPECT_EQ(query(vi, "ECHO? still"), "still\n");
}

TEST_F(Hislip, SocketOptionsAreSetAndReadBack)
{
    // The LAN attributes' codes, as the public header gives them.
    constexpr ViAttr kNoDelay = 0x3FFF019Au;
    constexpr ViAttr kKeepAlive = 0x3FFF019Bu;
    serve({});
    const ViSession vi = session();
    ViBoolean flag = VI_FALSE;
    EXPECT_EQ(visa().viGetAttribute(vi, kNoDelay, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_TRUE);
    EXPECT_EQ(visa().viGetAttribute(vi, kKeepAlive, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_FALSE);
    // Both options are turned to the opposite of their defaults, so a getter that gave a fixed
    // value would be caught.
    EXPECT_EQ(visa().viSetAttribute(vi, kNoDelay, VI_FALSE), VI_SUCCESS);
    EXPECT_EQ(visa().viSetAttribute(vi, kKeepAlive, VI_TRUE), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(vi, kNoDelay, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_FALSE);
    EXPECT_EQ(visa().viGetAttribute(vi, kKeepAlive, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_TRUE);
    // 7 is neither VI_TRUE nor VI_FALSE, and must be refused before it reaches the socket.
    EXPECT_EQ(visa().viSetAttribute(vi, kNoDelay, 7), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(visa().viGetAttribute(vi, kNoDelay, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_FALSE) << "a refused value leaves the option as it was";
    EXPECT_EQ(query(vi, "ECHO? still"), "still\n");
}

TEST_F(Hislip, HostNameAsTheOtherLanSessionsGiveIt)
{
    // The name's host when it is a name; a numeric address is not looked up, so it gives none.
    serve();
    const struct {
        const char* host;
        const char* hostname;
    } rows[] = {{"127.0.0.1", ""}, {"localhost", "localhost"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        // Put together here because name() uses the numeric address.
        const std::string resource = std::string("TCPIP0::") + row.host + "::hislip0," +
                                     std::to_string(m_server->port()) + "::INSTR";
        ViSession vi = VI_NULL;
        ASSERT_EQ(visa().viOpen(m_rm, resource.c_str(), VI_NULL, kTimeoutMs, &vi), VI_SUCCESS);
        std::string text(256, '\0');
        EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_HOSTNAME, text.data()), VI_SUCCESS);
        EXPECT_STREQ(text.c_str(), row.hostname);
        // The same buffer is filled again. The address must be numeric in both rows, also when the
        // session was opened by name.
        EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text.data()), VI_SUCCESS);
        EXPECT_STREQ(text.c_str(), "127.0.0.1");
        visa().viClose(vi);
    }
}

TEST_F(Hislip, AttributesSayHislipAndItsVersion)
{
    // The protocol keeps the major version in the high byte, VISA from bit 20 up: 0x0200 is major
    // 2, and 2 << 20 is 0x00200000.
    for (const auto& [serverVersion, visaVersion] :
         {std::pair<std::uint16_t, ViUInt32>{0x0200, 0x00200000},
          std::pair<std::uint16_t, ViUInt32>{0x0100, 0x00100000}}) {
        ServerOptions options;
        options.version = serverVersion;
        serve(options);
        const ViSession vi = session();
        ViBoolean isHislip = VI_FALSE;
        ViUInt32 version = 0;
        ViUInt16 port = 0;
        EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_IS_HISLIP, &isHislip), VI_SUCCESS);
        EXPECT_EQ(isHislip, VI_TRUE);
        EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_VERSION, &version), VI_SUCCESS);
        EXPECT_EQ(version, visaVersion);
        EXPECT_EQ(visa().viGetAttribute(vi, 0x3FFF0197u /* VI_ATTR_TCPIP_PORT */, &port),
                  VI_SUCCESS);
        EXPECT_EQ(port, m_server->port());
        ViUInt32 timeout = 0;
        ViSession fresh = VI_NULL;
        // Opened directly, because open() sets the time-out attribute that is about to be checked.
        ASSERT_EQ(visa().viOpen(m_rm, name().c_str(), VI_NULL, kTimeoutMs, &fresh), VI_SUCCESS);
        EXPECT_EQ(visa().viGetAttribute(fresh, VI_ATTR_TMO_VALUE, &timeout), VI_SUCCESS);
        EXPECT_EQ(timeout, 2000u); // VISA's default, until the program sets one
        EXPECT_EQ(query(vi, "ECHO? v"), "v\n");
        // The next round's serve() opens another resource manager. This one is closed first, with
        // its sessions, and set to null so that TearDown does not close it again.
        visa().viClose(m_rm);
        m_rm = VI_NULL;
    }
}

TEST_F(Hislip, OpenEndsPromptlyWithAClearStatus)
{
    serve();
    ViSession vi = VI_NULL;
    EXPECT_EQ(open(vi, "hislip7"), VI_ERROR_RSRC_NFOUND); // no such sub-address
    // A refusal at either step of the opening gives the caller the same status as a name that does
    // not exist.
    for (const FatalStep step : {FatalStep::Initialize, FatalStep::AsyncInitialize}) {
        ServerOptions options;
        options.fatalAt = step;
        serve(options);
        EXPECT_EQ(open(vi), VI_ERROR_RSRC_NFOUND);
    }
}

TEST_F(Hislip, FatalErrorLosesTheConnectionForGood)
{
    const struct {
        FatalStep step;
        // A plain function pointer, which works as long as the lambdas capture nothing; each makes
        // the call that meets the row's fault.
        ViStatus (*call)(ViSession);
    } rows[] = {
        {FatalStep::Data, [](ViSession vi) { return receive(vi).status; }},
        {FatalStep::DeviceClear, [](ViSession vi) { return visa().viClear(vi); }},
        {FatalStep::StatusQuery,
         [](ViSession vi) {
             ViUInt16 statusByte = 0;
             return visa().viReadSTB(vi, &statusByte);
         }},
        {FatalStep::Lock,
         [](ViSession vi) { return visa().viLock(vi, VI_EXCLUSIVE_LOCK, 500, nullptr, nullptr); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.step));
        ServerOptions options;
        options.fatalAt = row.step;
        serve(options);
        const ViSession vi = session();
        // The status is left unchecked, as the row's own call is the one that must report the
        // loss.
        send(vi, "*IDN?\n");
        const auto start = Clock::now();
        EXPECT_EQ(row.call(vi), VI_ERROR_CONN_LOST);
        // The loss must be noticed when the server reports it, within the time-out and 250 ms.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs + 250));
        // The session stays lost: a later write fails too and does not quietly reconnect.
        EXPECT_EQ(send(vi, "*IDN?\n"), VI_ERROR_CONN_LOST);
        // The next session opens and answers as far as the fault lets it.
        ViSession next = VI_NULL;
        // Only the opening is checked, because this server still has the fault and would fail the
        // same call again.
        EXPECT_EQ(open(next), VI_SUCCESS);
    }
}

TEST_F(Hislip, CloseFromAnotherThreadEndsAWaitingRead)
{
    serve();
    const ViSession vi = session();
    // 20 s against the 5 s allowed below, so a read that merely ran out of time cannot pass.
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20000), VI_SUCCESS);
    std::atomic<bool> reading{false};
    std::thread closer([&] {
        // Waits for the main thread to be about to read; the pause after it gives the read time to
        // start waiting.
        while (!reading) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        visa().viClose(vi);
    });
    const auto start = Clock::now();
    reading = true;
    const Read got = receive(vi); // nothing was asked: waits until closed
    // Joined before the checks, so viClose has returned and the thread is finished before the test
    // can end.
    closer.join();
    // Any error will do, since errors are negative; the test does not fix which one a closed
    // session gives.
    EXPECT_LT(got.status, VI_SUCCESS);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Hislip, TerminateEndsAWaitingAsynchronousReadAndTheSessionGoesOn)
{
    serve();
    const ViSession vi = session();
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20000), VI_SUCCESS);
    // Needed before the read starts, or its completion would not be queued.
    ASSERT_EQ(visa().viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // The job writes here after viReadAsync has returned, so the buffer has to last until the
    // completion event has come.
    char buffer[64];
    ViJobId job = 0;
    ASSERT_EQ(visa().viReadAsync(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &job),
              VI_SUCCESS); // nothing was asked: it waits
    const auto start = Clock::now();
    ASSERT_EQ(visa().viTerminate(vi, VI_NULL, job), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    // The terminated job still reports its end through the queue, and the event carries the status
    // of the read.
    ASSERT_EQ(visa().viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, kTimeoutMs, &type, &event),
              VI_SUCCESS);
    // Starts as success, so the abort has to come from the event.
    ViStatus status = VI_SUCCESS;
    EXPECT_EQ(visa().viGetAttribute(event, VI_ATTR_STATUS, &status), VI_SUCCESS);
    EXPECT_EQ(status, VI_ERROR_ABORT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    visa().viClose(event);
    // Back from 20 s, so that a broken session would fail the last query soon.
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs), VI_SUCCESS);
    EXPECT_EQ(query(vi, "ECHO? after"), "after\n");
}

} // namespace
