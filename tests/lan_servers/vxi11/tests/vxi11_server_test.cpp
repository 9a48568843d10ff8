// The emulated VXI-11 instrument as its tests' clients see it: the portmapper, what each core
// call does to the device, the abort and interrupt channels, and every fault switch.
#include "rpc_test_client.h"
#include "vxi11_numbers.h"
#include "vxi11_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The results of a device_read. The error starts as 0xFFFF, so a reply that never came cannot pass
// for a read without error.
struct ReadReply {
    std::uint32_t error = 0xFFFF;
    std::uint32_t reason = 0;
    std::string data;
};

ReadReply parseRead(const std::optional<RpcTestClient::Reply>& reply)
{
    ReadReply read;
    if (!reply) {
        return read;
    }
    // The order is that of the results on the wire: error, reason, then the data with its length.
    XdrReader results(reply->results);
    read.error = results.uint();
    read.reason = results.uint();
    read.data = results.opaque();
    return read;
}

// Serves each core and abort call tested with it, because their results all begin with the error
// word. Without a reply it gives 0xFFFF, as ReadReply does.
std::uint32_t errorOf(const std::optional<RpcTestClient::Reply>& reply)
{
    return reply ? XdrReader(reply->results).uint() : 0xFFFF;
}

class Vxi11ServerTest : public ::testing::Test {
  protected:
    // A fresh server for each test, with room for writes of 1 MiB, so link numbers start at 0 and
    // no fault or lock is left over from another test.
    void SetUp() override { startServer(1U << 20); }

    // Returns void because ASSERT_TRUE leaves the function with a plain return. When the start
    // fails, gtest does not go on to the test body.
    void startServer(std::uint32_t maxRecvSize)
    {
        // The old server is destroyed before the new one starts, so the two never run side by
        // side.
        server.reset();
        std::string error;
        server = Vxi11Server::start(
            {.address = "127.0.0.1", .portmapperPort = 0, .maxRecvSize = maxRecvSize}, &error);
        ASSERT_TRUE(server) << error;
    }

    // Opens a new TCP connection at each call. EXPECT is used because ASSERT cannot return from a
    // function that gives back a value.
    std::unique_ptr<RpcTestClient> connectCore()
    {
        auto client = std::make_unique<RpcTestClient>(server->corePort());
        EXPECT_TRUE(client->connected());
        return client;
    }

    // A link to `device`; -1 when create_link fails.
    std::int32_t openLink(RpcTestClient& client, const std::string& device = "inst0")
    {
        const auto reply =
            client.call(vxi11::kCoreProgram, vxi11::kCreateLink, core_args::createLink(device));
        if (!reply || errorOf(reply) != vxi11::kNoError) {
            return -1;
        }
        // A second reader starts at the front again, so the error word that errorOf has looked at
        // must be skipped to reach the link number.
        XdrReader results(reply->results);
        results.uint();
        return results.integer();
    }

    // With the default flag the text ends a message. Pass 0 for flags to leave the message open
    // for a further write.
    std::uint32_t send(RpcTestClient& client, std::int32_t link, const std::string& text,
                       std::uint32_t flags = vxi11::kEnd)
    {
        return errorOf(client.call(vxi11::kCoreProgram, vxi11::kDeviceWrite,
                                   core_args::write(link, text, flags)));
    }

    // The client itself waits 5 seconds for a reply, so an I/O timeout that a test wants to see
    // reported must be shorter than that.
    ReadReply read(RpcTestClient& client, std::int32_t link, std::uint32_t size = 1000,
                   std::uint32_t flags = 0, char termChar = 0, std::uint32_t ioTimeoutMs = 1000)
    {
        return parseRead(client.call(vxi11::kCoreProgram, vxi11::kDeviceRead,
                                     core_args::read(link, size, flags, termChar, ioTimeoutMs)));
    }

    // Belongs to the fixture and so outlives the clients, which are locals of the test bodies.
    std::unique_ptr<Vxi11Server> server;
};

// Asks for the port of version 1 of a program on TCP. 0 is a real answer, "not registered", so a
// missing reply is told apart as 0xFFFFFFFF.
std::uint32_t getPortOverTcp(std::uint16_t portmapperPort, std::uint32_t program)
{
    RpcTestClient portmapper(portmapperPort);
    XdrWriter args;
    args.putUint(program);
    args.putUint(1);
    args.putUint(portmap::kProtocolTcp);
    // The port field has no meaning in a GETPORT question, but the argument structure has it.
    args.putUint(0);
    const auto reply =
        portmapper.call(portmap::kProgram, portmap::kGetPort, args.bytes(), 5s, portmap::kVersion);
    return reply ? XdrReader(reply->results).uint() : 0xFFFFFFFF;
}

std::uint32_t getPortOverUdp(std::uint16_t portmapperPort, std::uint32_t program)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(portmapperPort);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    XdrWriter args;
    args.putUint(program);
    args.putUint(1);
    args.putUint(portmap::kProtocolTcp);
    args.putUint(0);
    // A datagram is a record by itself, so the message goes out without the mark that TCP needs.
    // The XID 77 is looked for again in the reply.
    const std::string call =
        callMessage(77, portmap::kProgram, portmap::kVersion, portmap::kGetPort, args.bytes());
    ::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
    pollfd readable{fd, POLLIN, 0};
    char reply[512];
    // Waits at most 5 seconds, as a lost datagram would otherwise hang the test. The -1 of a
    // timeout fails the length check below.
    const ssize_t got = ::poll(&readable, 1, 5000) == 1 ? ::recv(fd, reply, sizeof reply, 0) : -1;
    ::close(fd);
    // xid, reply, accepted, verifier (flavour, empty body), success, port
    if (got != 28) {
        return 0xFFFFFFFF;
    }
    XdrReader reader(std::string_view(reply, static_cast<std::size_t>(got)));
    const std::uint32_t xid = reader.uint();
    // The reply is seven words of 4 bytes, 28 in all. These five lie between the XID and the port
    // and are passed over unchecked.
    for (int i = 0; i < 5; ++i) {
        reader.uint();
    }
    return xid == 77 ? reader.uint() : 0xFFFFFFFF;
}

// The core program is asked for over both transports, and the answers are compared with the ports
// the server object itself reports.
TEST_F(Vxi11ServerTest, PortmapperTellsTheCoreAndAbortPortsOverTcpAndUdp)
{
    const std::uint16_t portmapper = server->portmapperPort();
    EXPECT_EQ(getPortOverTcp(portmapper, vxi11::kCoreProgram), server->corePort());
    EXPECT_EQ(getPortOverTcp(portmapper, vxi11::kAbortProgram), server->abortPort());
    EXPECT_EQ(getPortOverTcp(portmapper, 100003), 0U) << "a program it does not run";
    EXPECT_EQ(getPortOverUdp(portmapper, vxi11::kCoreProgram), server->corePort());
}

// These refusals come in the accept status of the RPC reply, not as a VXI-11 error in the results,
// so acceptStat is what is compared. All the calls share one connection, which shows that a
// refusal does not close it.
TEST_F(Vxi11ServerTest, CallsOfAnotherProgramOrVersionAreRefusedAsRpcSays)
{
    const auto client = connectCore();
    // The portmapper's program number, sent to the core port.
    const auto otherProgram = client->call(portmap::kProgram, portmap::kGetPort, {}, 5s, 2);
    ASSERT_TRUE(otherProgram);
    EXPECT_EQ(otherProgram->acceptStat, rpc::kProgUnavail);
    const auto otherVersion = client->call(vxi11::kCoreProgram, vxi11::kCreateLink, {}, 5s, 2);
    ASSERT_TRUE(otherVersion);
    EXPECT_EQ(otherVersion->acceptStat, rpc::kProgMismatch);
    const auto unknown = client->call(vxi11::kCoreProgram, 21, {}); // no procedure 21
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->acceptStat, rpc::kProcUnavail);
    const auto cut = client->call(vxi11::kCoreProgram, vxi11::kDeviceWrite, "\0\0\0\1");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->acceptStat, rpc::kGarbageArgs);
}

// Link 0 is a valid link, which is why openLink reports failure as -1. The names cover a plain
// device, a GPIB address, and one with a secondary address in capitals.
TEST_F(Vxi11ServerTest, CreateLinkKnowsTheDeviceNamesAndGivesLinkZeroFirst)
{
    const auto client = connectCore();
    EXPECT_EQ(openLink(*client, "inst0"), 0);
    EXPECT_EQ(openLink(*client, "gpib0,5"), 1);
    EXPECT_EQ(openLink(*client, "GPIB0,5,2"), 2);
    const auto unknown =
        client->call(vxi11::kCoreProgram, vxi11::kCreateLink, core_args::createLink("scope7"));
    EXPECT_EQ(errorOf(unknown), vxi11::kDeviceNotAccessible);
    EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kDestroyLink, core_args::link(0))),
              vxi11::kNoError);
    // The same link a second time: once destroyed, its number is unknown to further calls, the
    // write below included.
    EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kDestroyLink, core_args::link(0))),
              vxi11::kInvalidLinkIdentifier);
    EXPECT_EQ(send(*client, 0, "*IDN?\n"), vxi11::kInvalidLinkIdentifier);
}

// One message and the reads that should drain its answer. Size, flags and termination character
// are the same for each read of a row.
struct ReadCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters and
    // digits.
    const char* name;
    std::string message;
    std::uint32_t requestSize;
    std::uint32_t flags;
    char termChar;
    std::vector<std::pair<std::string, std::uint32_t>> reads; // data and reason, in turn
};

class Vxi11ReadTest : public Vxi11ServerTest, public ::testing::WithParamInterface<ReadCase> {};

// Writes the message once, then makes as many reads as the row lists. Each goes on where the one
// before stopped, so a byte lost or repeated between reads shows up in the next row entry.
TEST_P(Vxi11ReadTest, ReadsEndWithTheReasonsThatEndedThem)
{
    const ReadCase& row = GetParam();
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    ASSERT_EQ(send(*client, link, row.message), vxi11::kNoError);
    for (const auto& [data, reason] : row.reads) {
        const ReadReply got = read(*client, link, row.requestSize, row.flags, row.termChar);
        EXPECT_EQ(got.error, vxi11::kNoError);
        EXPECT_EQ(got.data, data);
        EXPECT_EQ(got.reason, reason) << "for " << data;
    }
}

// The reasons are bits, so a read ended by two conditions at once reports both, joined with |.
constexpr std::uint32_t kEndReason = vxi11::kReasonEnd;
constexpr std::uint32_t kCount = vxi11::kReasonRequestCount;
constexpr std::uint32_t kChr = vxi11::kReasonTermChar;

// The answer "hello\n" has 6 bytes: a count of 4 gives "hell" for the count and then "o\n" for the
// end, while a count of 6 meets both conditions in one read. The termination character is part of
// the data it ends, and it has no effect unless kTermCharSet is among the flags.
INSTANTIATE_TEST_SUITE_P(
    Reads, Vxi11ReadTest,
    ::testing::Values(
        ReadCase{"WholeAnswer", "ECHO? hello\n", 1000, 0, 0, {{"hello\n", kEndReason}}},
        ReadCase{"AtTheCount", "ECHO? hello\n", 4, 0, 0, {{"hell", kCount}, {"o\n", kEndReason}}},
        ReadCase{
            "EndExactlyAtTheCount", "ECHO? hello\n", 6, 0, 0, {{"hello\n", kEndReason | kCount}}},
        ReadCase{"TermCharOn",
                 "ECHO? a,b\n",
                 1000,
                 vxi11::kTermCharSet,
                 ',',
                 {{"a,", kChr}, {"b\n", kEndReason}}},
        ReadCase{"TermCharOff", "ECHO? a,b\n", 1000, 0, ',', {{"a,b\n", kEndReason}}},
        ReadCase{"TermCharLastIsEndToo",
                 "ECHO? ab\n",
                 1000,
                 vxi11::kTermCharSet,
                 '\n',
                 {{"ab\n", kEndReason | kChr}}},
        ReadCase{"CarriageReturnIgnored", "ECHO? x\r\n", 1000, 0, 0, {{"x\n", kEndReason}}}),
    [](const ::testing::TestParamInfo<ReadCase>& row) { return std::string(row.param.name); });

// The first write has no end flag, so it must neither run nor be answered by itself. The pieces
// join without a gap: "ECHO? hel" and "lo\n" make "ECHO? hello\n".
TEST_F(Vxi11ServerTest, WritesWithoutEndAreCollectedIntoOneMessage)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    ASSERT_EQ(send(*client, link, "ECHO? hel", 0), vxi11::kNoError);
    ASSERT_EQ(send(*client, link, "lo\n"), vxi11::kNoError);
    EXPECT_EQ(read(*client, link).data, "hello\n");
}

TEST_F(Vxi11ServerTest, ABlockComesWholeAndAnEndlessAnswerEndsOnlyAtTheCount)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    ASSERT_EQ(send(*client, link, "BLOCK? 100000\n"), vxi11::kNoError);
    const ReadReply block = read(*client, link, 200000);
    // Block header, 100000 data bytes and one closing byte. The request of 200000 is larger than
    // that, so the end and not the count stops the read.
    ASSERT_EQ(block.data.size(), blockHeader(100000).size() + 100000 + 1);
    EXPECT_EQ(block.reason, kEndReason);
    // The 8 steps over the block header, so this is data byte 4096: a sample from well inside the
    // block.
    EXPECT_EQ(static_cast<std::uint8_t>(block.data[8 + 4096]), blockByte(4096));
    ASSERT_EQ(send(*client, link, "ENDLESS?\n"), vxi11::kNoError);
    // The reason is exactly the count, with no end bit, however much is asked for.
    const ReadReply endless = read(*client, link, 10000);
    EXPECT_EQ(endless.data.size(), 10000U);
    EXPECT_EQ(endless.reason, kCount);
}

TEST_F(Vxi11ServerTest, AReadWithNothingToSayOrABusyDeviceTimesOut)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(*client, link, 100, 0, 0, 100).error, vxi11::kIoTimeout);
    // The server must wait out the 100 ms, not report the timeout at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // The device is busy for 400 ms before it answers, so the 50 ms read below times out and the
    // 5000 ms read gets the answer. That second read also shows that a timed-out read does not
    // throw the answer away.
    ASSERT_EQ(send(*client, link, "BUSY 400;*IDN?\n"), vxi11::kNoError);
    EXPECT_EQ(read(*client, link, 100, 0, 0, 50).error, vxi11::kIoTimeout) << "still busy";
    const ReadReply answer = read(*client, link, 100, 0, 0, 5000);
    EXPECT_EQ(answer.error, vxi11::kNoError);
    EXPECT_TRUE(answer.data.starts_with("BenchTalk,")) << answer.data;
}

TEST_F(Vxi11ServerTest, StatusByteTriggerClearAndRemoteReachTheInstrument)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    // Reads the status byte anew at each use. The first word of the results is the error, the
    // second the byte itself.
    const auto statusByte = [&] {
        const auto reply =
            client->call(vxi11::kCoreProgram, vxi11::kDeviceReadStb, core_args::generic(link));
        if (!reply) {
            return 0xFFFFU;
        }
        XdrReader results(reply->results);
        results.uint();
        return results.uint();
    };
    // 0x10 is MAV, "message available", in the IEEE 488.2 status byte. It is clear while no answer
    // waits.
    EXPECT_EQ(statusByte() & 0x10, 0U);
    ASSERT_EQ(send(*client, link, "*IDN?\n"), vxi11::kNoError);
    EXPECT_EQ(statusByte() & 0x10, 0x10U) << "MAV while an answer waits";
    EXPECT_EQ(
        errorOf(client->call(vxi11::kCoreProgram, vxi11::kDeviceClear, core_args::generic(link))),
        vxi11::kNoError);
    EXPECT_EQ(statusByte() & 0x10, 0U) << "the clear dropped the answer";
    // The status bit alone could be wrong, so a read confirms that no answer is left.
    EXPECT_EQ(read(*client, link, 100, 0, 0, 50).error, vxi11::kIoTimeout);

    // The loop sends the same trigger twice, which is the 2 that TRIGGERS? must report.
    for (const auto procedure : {vxi11::kDeviceTrigger, vxi11::kDeviceTrigger}) {
        client->call(vxi11::kCoreProgram, procedure, core_args::generic(link));
    }
    ASSERT_EQ(send(*client, link, "TRIGGERS?\n"), vxi11::kNoError);
    EXPECT_EQ(read(*client, link).data, "2\n");
    client->call(vxi11::kCoreProgram, vxi11::kDeviceRemote, core_args::generic(link));
    ASSERT_EQ(send(*client, link, "REMOTE?\n"), vxi11::kNoError);
    EXPECT_EQ(read(*client, link).data, "REN=1 LLO=0\n");
}

// Packs a device_docmd call in the order the server reads it, with fixed timeouts and flags, since
// only the link, the command and its data differ between tests.
std::string docmdArgs(std::int32_t link, std::int32_t command, const std::string& data)
{
    XdrWriter writer;
    writer.putInt(link);
    writer.putUint(0);    // flags
    writer.putUint(1000); // io_timeout
    writer.putUint(0);    // lock_timeout
    writer.putInt(command);
    writer.putBool(true); // network order
    writer.putInt(static_cast<std::int32_t>(data.size()));
    writer.putOpaque(data);
    return writer.take();
}

// The rows run in order on one link, and the state carries over: REN set by the first still shows
// in the second, which adds the lockout, and the third clears both at once.
TEST_F(Vxi11ServerTest, BusCommandsSetTheRemoteEnableLineAndTheLockout)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    // The data strings are built with an explicit length because they may hold zero bytes, at
    // which a plain literal would end.
    const struct {
        std::int32_t command;
        std::string data;
        std::uint32_t error;
        const char* remote; // REMOTE?'s answer after it, when it works
    } rows[] = {
        {0x020003, std::string("\0\1", 2), vxi11::kNoError, "REN=1 LLO=0\n"},
        {0x020000, std::string("\x3f\x11", 2), vxi11::kNoError, "REN=1 LLO=1\n"}, // UNL, LLO
        {0x020003, std::string("\0\0", 2), vxi11::kNoError, "REN=0 LLO=0\n"},
        {0x020010, std::string("\0\1", 2), vxi11::kOperationNotSupported, nullptr}, // IFC
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kDeviceDocmd,
                                       docmdArgs(link, row.command, row.data))),
                  row.error);
        // A refused command has no state to compare, so its row leaves this null.
        if (row.remote) {
            ASSERT_EQ(send(*client, link, "REMOTE?\n"), vxi11::kNoError);
            EXPECT_EQ(read(*client, link).data, row.remote);
        }
    }
    // A link number that was never opened, with a command that works on a valid link.
    EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kDeviceDocmd,
                                   docmdArgs(link + 7, 0x020003, std::string("\0\1", 2)))),
              vxi11::kInvalidLinkIdentifier);
}

// Needs two connections, because the end of the test closes the holder's connection to see its
// lock freed.
TEST_F(Vxi11ServerTest, ALockKeepsOtherLinksOutUntilItIsGiven)
{
    auto first = connectCore();
    const auto second = connectCore();
    const std::int32_t holder = openLink(*first);
    const std::int32_t other = openLink(*second);
    // Returns only the error. Flags of 0 ask for an answer at once; with kWaitLock the server
    // waits up to timeoutMs for the lock.
    const auto lock = [](RpcTestClient& client, std::int32_t link, std::uint32_t flags,
                         std::uint32_t timeoutMs) {
        return errorOf(client.call(vxi11::kCoreProgram, vxi11::kDeviceLock,
                                   core_args::lock(link, flags, timeoutMs)));
    };
    EXPECT_EQ(lock(*first, holder, 0, 0), vxi11::kNoError);
    EXPECT_EQ(send(*second, other, "*IDN?\n"), vxi11::kDeviceLockedByAnotherLink);
    // Waiting does not change the error: after 50 ms without the lock it is the same as for a call
    // that does not wait.
    EXPECT_EQ(lock(*second, other, vxi11::kWaitLock, 50), vxi11::kDeviceLockedByAnotherLink);
    EXPECT_EQ(
        errorOf(second->call(vxi11::kCoreProgram, vxi11::kDeviceUnlock, core_args::link(other))),
        vxi11::kNoLockHeldByThisLink);
    // create_link can ask for the lock as well, and it fails the same way while another link holds
    // the device.
    const auto lockedOpen = second->call(vxi11::kCoreProgram, vxi11::kCreateLink,
                                         core_args::createLink("inst0", true, 50));
    EXPECT_EQ(errorOf(lockedOpen), vxi11::kDeviceLockedByAnotherLink);
    // The holder and the other link are 0 and 1, so a 3 here means that the refused create_link
    // before it used up number 2.
    EXPECT_EQ(openLink(*second, "inst1"), 3) << "another device is not locked";

    // A waiting lock is granted when the holder's connection closes.
    auto waiting = std::async(std::launch::async,
                              [&] { return lock(*second, other, vxi11::kWaitLock, 5000); });
    // Still pending after 50 ms, so the server is holding the call back. Until get() returns, the
    // second client belongs to the other thread and must not be used here.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Destroys the client and with it the socket, without an unlock or a destroy_link first.
    first.reset();
    EXPECT_EQ(waiting.get(), vxi11::kNoError);
    EXPECT_EQ(send(*second, other, "*IDN?\n"), vxi11::kNoError);
}

TEST_F(Vxi11ServerTest, AbortEndsAReadInProgressAndOnlyThat)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    // Sent without waiting for the reply, so that this thread is free to abort it. The 60-second
    // timeout keeps the read from ending by itself during the test.
    client->send(vxi11::kCoreProgram, vxi11::kDeviceRead, core_args::read(link, 100, 0, 0, 60000));
    // The abort goes over a connection of its own, to another port, since the core connection is
    // taken up by the read.
    RpcTestClient abortChannel(server->abortPort());
    ASSERT_TRUE(abortChannel.connected());
    std::optional<RpcTestClient::Reply> readReply;
    // Each round aborts and then looks 10 ms for the reply. The bound of 100 rounds makes a server
    // that never ends the read fail the test instead of hanging it.
    for (int attempt = 0; attempt < 100 && !readReply; ++attempt) {
        // The read may not have begun when the first abort comes: each finds no call then.
        EXPECT_EQ(errorOf(abortChannel.call(vxi11::kAbortProgram, vxi11::kDeviceAbort,
                                            core_args::link(link))),
                  vxi11::kNoError);
        readReply = client->receive(10ms);
    }
    // If no round got a reply, parseRead gives 0xFFFF and the comparison fails.
    EXPECT_EQ(parseRead(readReply).error, vxi11::kAbort);
    EXPECT_EQ(
        errorOf(abortChannel.call(vxi11::kAbortProgram, vxi11::kDeviceAbort, core_args::link(99))),
        vxi11::kInvalidLinkIdentifier);
    ASSERT_EQ(send(*client, link, "*IDN?\n"), vxi11::kNoError);
    EXPECT_EQ(read(*client, link).error, vxi11::kNoError) << "the link goes on";
}

// The first link's read may last 60 seconds, while the second client waits only 5 for each reply.
// A server that handled calls one after the other would fail here.
TEST_F(Vxi11ServerTest, OneLinksWaitingReadHoldsUpNoOtherLink)
{
    const auto waiting = connectCore();
    const auto quick = connectCore();
    const std::int32_t waitingLink = openLink(*waiting, "inst0");
    const std::int32_t quickLink = openLink(*quick, "inst1");
    waiting->send(vxi11::kCoreProgram, vxi11::kDeviceRead,
                  core_args::read(waitingLink, 100, 0, 0, 60000));
    ASSERT_EQ(send(*quick, quickLink, "*IDN?\n"), vxi11::kNoError);
    // The answer names inst1, so it also shows that the reply came from the second link's own
    // device.
    EXPECT_EQ(read(*quick, quickLink).data, "BenchTalk,VXI-11 emulated instrument,inst1,1.0\n");
}

// A one-way interrupt channel: what the server sends to the address create_intr_chan named.
class InterruptListener {
  public:
    // Binds to port 0, for which the system picks a free port, and reads the number back. It
    // listens from here on, so the server can connect before nextRecord gets round to accepting.
    InterruptListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        ::bind(m_listener, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
    }
    ~InterruptListener()
    {
        ::close(m_listener);
        // The channel exists only if nextRecord accepted a connection.
        if (m_channel >= 0) {
            ::close(m_channel);
        }
    }
    std::uint16_t port() const { return m_port; }

    // The next record's call, or nothing within a second.
    std::optional<std::string> nextRecord()
    {
        // Waits on the listener until the server has connected, and afterwards on the connection,
        // which is kept for later calls.
        pollfd readable{m_channel >= 0 ? m_channel : m_listener, POLLIN, 0};
        if (m_channel < 0) {
            if (::poll(&readable, 1, 1000) != 1) {
                return std::nullopt;
            }
            m_channel = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The same pollfd now watches the connection, as the loop below waits for data and not
            // for a further client.
            readable.fd = m_channel;
        }
        // A new assembler for each call keeps nothing from the last one, so the test must take
        // each record before it causes the next.
        RecordAssembler assembler(1 << 16);
        while (::poll(&readable, 1, 1000) == 1) {
            char chunk[512];
            const ssize_t got = ::recv(m_channel, chunk, sizeof chunk, 0);
            if (got <= 0) {
                break;
            }
            auto records = assembler.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
            if (!records.empty()) {
                return records.front();
            }
        }
        return std::nullopt;
    }

  private:
    int m_listener = -1;
    int m_channel = -1;
    std::uint16_t m_port = 0;
};

// The test goes through the life of the channel in order: create, enable, a request, a request cut
// short, destroy. Creating it twice and destroying it twice must both be refused.
TEST_F(Vxi11ServerTest, ServiceRequestsGoOutOnTheInterruptChannelWithTheHandle)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    InterruptListener listener;
    XdrWriter channel;
    // INADDR_LOOPBACK is a number in host order; the XDR encoding puts it in network order, so
    // htonl must not be used here.
    channel.putUint(INADDR_LOOPBACK);
    channel.putUint(listener.port());
    channel.putUint(vxi11::kInterruptProgram);
    channel.putUint(vxi11::kProgramVersion);
    channel.putUint(0); // DEVICE_TCP
    EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kCreateIntrChan, channel.bytes())),
              vxi11::kNoError);
    EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kCreateIntrChan, channel.bytes())),
              vxi11::kChannelAlreadyEstablished);
    XdrWriter enable;
    enable.putInt(link);
    enable.putBool(true);
    // The server hands this back unread with each request, so that a client can tell whose it is.
    enable.putOpaque("handle-1");
    ASSERT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kDeviceEnableSrq, enable.bytes())),
              vxi11::kNoError);

    // 16 is the MAV bit, so from now on a waiting answer raises a service request.
    ASSERT_EQ(send(*client, link, "*SRE 16\n"), vxi11::kNoError);
    ASSERT_EQ(send(*client, link, "*IDN?\n"), vxi11::kNoError); // MAV rises
    const auto record = listener.nextRecord();
    ASSERT_TRUE(record);
    const auto call = parseCall(*record);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->program, vxi11::kInterruptProgram);
    EXPECT_EQ(call->procedure, vxi11::kDeviceIntrSrq);
    XdrReader args(call->arguments);
    // 40 bytes is the most the handle may have.
    EXPECT_EQ(args.opaque(40), "handle-1");
    EXPECT_FALSE(args.failed());

    // Cut short on request: framed whole, the handle's bytes run past the record's end.
    ASSERT_EQ(send(*client, link, "SERVERFAULT truncate-intr\n"), vxi11::kNoError);
    // Takes the waiting answer. MAV has to fall first, because the next request is made when it
    // rises again.
    ASSERT_EQ(read(*client, link).error, vxi11::kNoError); // MAV falls
    ASSERT_EQ(send(*client, link, "*IDN?\n"), vxi11::kNoError);
    const auto cut = listener.nextRecord();
    ASSERT_TRUE(cut);
    // The call's header is whole and still parses. Only the arguments are short, which the reader
    // notices when it takes the handle.
    const auto cutCall = parseCall(*cut);
    ASSERT_TRUE(cutCall);
    XdrReader cutArgs(cutCall->arguments);
    cutArgs.opaque(40);
    EXPECT_TRUE(cutArgs.failed());

    EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kDestroyIntrChan, {})),
              vxi11::kNoError);
    EXPECT_EQ(errorOf(client->call(vxi11::kCoreProgram, vxi11::kDestroyIntrChan, {})),
              vxi11::kChannelNotEstablished);
}

// Each fault is armed by a message on the link and spent by the next call. The steps depend on one
// another, since some leave an answer waiting that a later read takes, and the fault that closes
// the connection comes last.
TEST_F(Vxi11ServerTest, ReplyFaultsDropStallRepeatAnOldXidOrFragment)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);

    ASSERT_EQ(send(*client, link, "SERVERFAULT fragment=8\n"), vxi11::kNoError);
    const auto fragmented = client->call(vxi11::kCoreProgram, vxi11::kDeviceWrite,
                                         core_args::write(link, "*IDN?\n", 8));
    ASSERT_TRUE(fragmented);
    // The header made by acceptedReply is six words, 24 bytes, and the write's results add 8. 32
    // bytes in pieces of 8 make 4 fragments.
    EXPECT_EQ(fragmented->fragments, 4) << "a 32-byte reply in 8-byte fragments";
    EXPECT_EQ(parseRead(client->call(vxi11::kCoreProgram, vxi11::kDeviceRead,
                                     core_args::read(link, 1000)))
                  .data.substr(0, 10),
              "BenchTalk,");

    ASSERT_EQ(send(*client, link, "SERVERFAULT stale-xid\n"), vxi11::kNoError);
    // Taken before the call, which raises the XID. This is the XID of the write that armed the
    // fault.
    const std::uint32_t previous = client->lastXid();
    const auto stale = client->call(vxi11::kCoreProgram, vxi11::kDeviceWrite,
                                    core_args::write(link, "*IDN?\n", 8));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->xid, previous);
    // The same reply again, now under the right XID. It may already be in the client's buffer from
    // the first receive.
    const auto right = client->receive(1s);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->xid, client->lastXid());

    ASSERT_EQ(send(*client, link, "SERVERFAULT silent\n"), vxi11::kNoError);
    // A short wait is enough, as no reply will come. The read after it finds the identification
    // answer left by the step before.
    EXPECT_FALSE(
        client->call(vxi11::kCoreProgram, vxi11::kDeviceReadStb, core_args::generic(link), 100ms));
    EXPECT_EQ(read(*client, link).error, vxi11::kNoError) << "the next call is answered";

    ASSERT_EQ(send(*client, link, "SERVERFAULT error=17\n"), vxi11::kNoError);
    // 17 is the code of an I/O error. The call is refused without reaching the device, so the read
    // below finds no answer to the query.
    EXPECT_EQ(send(*client, link, "*IDN?\n"), vxi11::kIoError);
    EXPECT_EQ(read(*client, link, 100, 0, 0, 50).error, vxi11::kIoTimeout) << "it did nothing";

    // No link holds the lock at this point, so the refusal can only come from the fault.
    ASSERT_EQ(send(*client, link, "SERVERFAULT refuse-lock\n"), vxi11::kNoError);
    EXPECT_EQ(
        errorOf(client->call(vxi11::kCoreProgram, vxi11::kDeviceLock, core_args::lock(link, 0, 0))),
        vxi11::kDeviceLockedByAnotherLink);

    ASSERT_EQ(send(*client, link, "SERVERFAULT drop\n"), vxi11::kNoError);
    EXPECT_FALSE(
        client->call(vxi11::kCoreProgram, vxi11::kDeviceReadStb, core_args::generic(link)));
    const auto after = connectCore();
    // Link numbers go on from one connection to the next, so the new link follows the one on the
    // dropped connection.
    EXPECT_EQ(openLink(*after), link + 1) << "the server goes on";
}

// The hostile server's faults: what reaches a client, and that the server goes on after.
struct HostileCase {
    const char* fault;
    bool connectionLives; // the next call on the same connection is answered
};

class Vxi11HostileTest : public Vxi11ServerTest,
                         public ::testing::WithParamInterface<HostileCase> {};

// A fault that sends bytes must give no usable reply either. The garbage arrives as a whole
// record, which receive rejects, and the huge mark promises more bytes than come, so receive runs
// into its 200 ms.
TEST_P(Vxi11HostileTest, TheCallGetsNoReplyAndTheServerGoesOn)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    ASSERT_EQ(send(*client, link, std::string("SERVERFAULT ") + GetParam().fault + "\n"),
              vxi11::kNoError);
    EXPECT_FALSE(
        client->call(vxi11::kCoreProgram, vxi11::kDeviceReadStb, core_args::generic(link), 200ms));
    if (GetParam().connectionLives) {
        // The garbage was a properly framed record and has been read to its end, so the next reply
        // starts where the client expects a mark.
        EXPECT_EQ(send(*client, link, "*IDN?\n"), vxi11::kNoError);
    }
    // A new connection proves that the server itself survived, whatever became of the first one.
    const auto other = connectCore();
    EXPECT_GE(openLink(*other), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, Vxi11HostileTest,
                         ::testing::Values(HostileCase{"garbage", true},
                                           HostileCase{"huge-record", false},
                                           HostileCase{"reset", false}, HostileCase{"drop", false},
                                           HostileCase{"silent", false}),
                         [](const ::testing::TestParamInfo<HostileCase>& row) {
                             std::string name = row.param.fault;
                             // gtest allows no hyphen in a test name, so "huge-record" becomes
                             // "hugerecord".
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(Vxi11ServerTest, AnOverlongAnswerRunsPastTheCount)
{
    const auto client = connectCore();
    const std::int32_t link = openLink(*client);
    ASSERT_EQ(send(*client, link, "ECHO? hello\n"), vxi11::kNoError);
    // Armed after the ECHO?, as the fault is spent on the next call, which must be the read.
    // Arming it leaves the waiting answer alone.
    ASSERT_EQ(send(*client, link, "SERVERFAULT overlong\n"), vxi11::kNoError);
    // 4 bytes were asked for and 20 come: "hell" and the 16 of "<16 bytes more>\n".
    EXPECT_EQ(read(*client, link, 4).data, "hell<16 bytes more>\n");
}

// Here the fault is armed on the server and not on a link, so it can strike a create_link, before
// any link exists. A name it does not know is refused.
TEST_F(Vxi11ServerTest, ServerFaultsArmTheNextCallOfAnyLink)
{
    EXPECT_FALSE(server->armFault("no-such-fault"));
    ASSERT_TRUE(server->armFault("error=9"));
    const auto client = connectCore();
    const auto refused =
        client->call(vxi11::kCoreProgram, vxi11::kCreateLink, core_args::createLink("inst0"));
    EXPECT_EQ(errorOf(refused), vxi11::kOutOfResources);
    // The fault is spent, and the refused call took no link number: the first link is still 0.
    EXPECT_EQ(openLink(*client), 0);
}

TEST_F(Vxi11ServerTest, MaxRecvSizeIsToldAndHeld)
{
    // One size below the 2000-byte write, and the two ends of the range, which must be reported as
    // they are.
    for (const std::uint32_t size : {1024U, 0U, 0xFFFFFFFFU}) {
        // Changed while the server runs, so each round opens a link of its own to be told the new
        // size.
        server->setMaxRecvSize(size);
        const auto client = connectCore();
        const auto reply =
            client->call(vxi11::kCoreProgram, vxi11::kCreateLink, core_args::createLink("inst0"));
        ASSERT_TRUE(reply);
        XdrReader results(reply->results);
        results.uint();
        const std::int32_t link = results.integer();
        results.uint(); // abortPort
        EXPECT_EQ(results.uint(), size);
        // Sent without the end flag, so that the 2000 bytes are only collected and never run as a
        // command.
        const std::uint32_t bigWrite = send(*client, link, std::string(2000, 'x'), 0);
        // Only 1024 refuses the write. A size of 0 is told to the client but does not make the
        // server turn the data away.
        EXPECT_EQ(bigWrite, size == 1024 ? vxi11::kParameterError : vxi11::kNoError) << size;
    }
}

} // namespace
