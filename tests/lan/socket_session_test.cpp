// Raw-socket sessions (TCPIP::host::port::SOCKET) on BenchTalk's library, loaded as a client
// loads it, against the emulated raw-socket instrument on loopback in the test's own network
// namespace: how reads end without END, the session's attributes, IEEE 488.2 strings, a cut
// from another thread, and the hostile servers, each ending with a clear status in time and
// leaving the next session working.
#include "all_operations.h"
#include "emulated_instrument.h"
#include "raw_socket_server.h"
#include "visa_extended_api.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a call may take beyond its time-out before it counts as late.
constexpr milliseconds kSlack{250};
constexpr ViUInt32 kShortTimeout = 300; // ms

const AllOperations& visa()
{
    static AllOperations loaded;
    if (loaded.handle == nullptr && !loaded.load(BENCHTALK_VISA_LIBRARY)) {
        ADD_FAILURE() << dlerror();
    }
    return loaded;
}

std::string socketName(const std::string& host, std::uint16_t port)
{
    return "TCPIP0::" + host + "::" + std::to_string(port) + "::SOCKET";
}

struct Read {
    ViStatus status = VI_SUCCESS;
    std::string bytes;
    milliseconds took{};
};

class SocketSession : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(visa().handle, nullptr);
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
        ASSERT_TRUE(m_server.listening());
    }
    void TearDown() override { visa().viClose(m_rm); }

    ViStatus open(const std::string& name, ViSession& vi, ViUInt32 openTimeout = 2000)
    {
        return visa().viOpen(m_rm, name.c_str(), VI_NO_LOCK, openTimeout, &vi);
    }
    ViSession openServer(RawSocketServer& server)
    {
        ViSession vi = VI_NULL;
        EXPECT_EQ(statusName(open(socketName("127.0.0.1", server.port()), vi)), "VI_SUCCESS");
        return vi;
    }
    static void set(ViSession vi, ViAttr attribute, ViAttrState value)
    {
        ASSERT_EQ(statusName(visa().viSetAttribute(vi, attribute, value)), "VI_SUCCESS");
    }
    static void write(ViSession vi, const std::string& text)
    {
        ViUInt32 written = 0;
        ASSERT_EQ(visa().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                 static_cast<ViUInt32>(text.size()), &written),
                  VI_SUCCESS);
        EXPECT_EQ(written, text.size());
    }
    static Read read(ViSession vi, std::size_t count)
    {
        std::vector<ViUInt8> buffer(count);
        ViUInt32 got = 0;
        Read result;
        const auto started = Clock::now();
        result.status = visa().viRead(vi, buffer.data(), static_cast<ViUInt32>(count), &got);
        result.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        result.bytes.assign(reinterpret_cast<const char*>(buffer.data()), got);
        return result;
    }

    ViSession m_rm = VI_NULL;
    RawSocketServer m_server{{}};
    const std::string m_identity = RawSocketServer::Options{}.identity;
};

// How a read ends on a bus with no END: at the term char (the rest kept), at its count (the
// rest kept), at its time-out with what came, or at once with what came under
// VI_TMO_IMMEDIATE.
TEST_F(SocketSession, ReadsEndAtTermCharCountOrTimeOutWithWhatCame)
{
    const ViSession vi = openServer(m_server);
    set(vi, VI_ATTR_TERMCHAR, ',');
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "*IDN?\n");
    const Read first = read(vi, 256);
    EXPECT_EQ(statusName(first.status), "VI_SUCCESS_TERM_CHAR");
    EXPECT_EQ(first.bytes, "BenchTalk,");
    const Read counted = read(vi, 4);
    EXPECT_EQ(statusName(counted.status), "VI_SUCCESS_MAX_CNT");
    EXPECT_EQ(counted.bytes, "Emul");

    // The rest, with no term char to stop at: the read waits its time-out, then gives it all.
    set(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
    set(vi, VI_ATTR_TMO_VALUE, kShortTimeout);
    const Read rest = read(vi, 256);
    EXPECT_EQ(statusName(rest.status), "VI_ERROR_TMO");
    EXPECT_EQ(rest.bytes, m_identity.substr(14) + "\n");
    EXPECT_GE(rest.took, milliseconds(kShortTimeout) - milliseconds(5));
    EXPECT_LT(rest.took, milliseconds(kShortTimeout) + kSlack);

    // VI_TMO_IMMEDIATE: what has arrived, at once.
    write(vi, "*IDN?\n");
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    set(vi, VI_ATTR_TERMCHAR, '\n');
    EXPECT_EQ(read(vi, 256).bytes, m_identity + "\n"); // it has all come now
    write(vi, "ECHO? abc\n");
    std::this_thread::sleep_for(milliseconds(50)); // the answer is in the kernel by then
    set(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
    set(vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE);
    const Read immediate = read(vi, 256);
    EXPECT_EQ(statusName(immediate.status), "VI_ERROR_TMO");
    EXPECT_EQ(immediate.bytes, "abc\n");
    EXPECT_LT(immediate.took, milliseconds(50));
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// A 1 MiB block comes whole and in order, straight into the caller's buffer.
TEST_F(SocketSession, LargeBlockArrivesWhole)
{
    const ViSession vi = openServer(m_server);
    constexpr std::size_t kLength = 1 << 20;
    write(vi, "BLOCK? " + std::to_string(kLength) + "\n");
    const std::string header = blockHeader(kLength);
    const Read block = read(vi, header.size() + kLength + 1);
    EXPECT_EQ(statusName(block.status), "VI_SUCCESS_MAX_CNT");
    ASSERT_EQ(block.bytes.size(), header.size() + kLength + 1);
    EXPECT_EQ(block.bytes.substr(0, header.size()), header);
    for (std::size_t i = 0; i < kLength; ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(block.bytes[header.size() + i]), blockByte(i)) << i;
    }
    EXPECT_EQ(block.bytes.back(), '\n');
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// viClear drops what the session holds and what has already arrived: the next read is the
// next answer's.
TEST_F(SocketSession, ClearDropsWhatIsHeld)
{
    const ViSession vi = openServer(m_server);
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "*IDN?\n");
    EXPECT_EQ(read(vi, 5).bytes, "Bench");
    EXPECT_EQ(visa().viClear(vi), VI_SUCCESS);
    write(vi, "ECHO? after\n");
    EXPECT_EQ(read(vi, 256).bytes, "after\n");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// The attributes a SOCKET session answers, and the ones it takes.
TEST_F(SocketSession, AttributesOfTheConnection)
{
    const ViSession vi = openServer(m_server);
    std::array<ViChar, VI_FIND_BUFLEN> text{};
    ViUInt16 number = 0;
    ViBoolean flag = VI_FALSE;
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_INTF_TYPE, &number), VI_SUCCESS);
    EXPECT_EQ(number, VI_INTF_TCPIP);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "SOCKET");
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "127.0.0.1");
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &number), VI_SUCCESS);
    EXPECT_EQ(number, m_server.port());
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_DEVICE_NAME, text.data()), VI_ERROR_NSUP_ATTR)
        << "an INSTR attribute";
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_NODELAY, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_TRUE) << "on by default: a query is one round trip";
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_FALSE);
    set(vi, VI_ATTR_TCPIP_NODELAY, VI_FALSE);
    set(vi, VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_NODELAY, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_FALSE);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_TRUE);
    EXPECT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_NODELAY, 7), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_PORT, 80), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(visa().viSetAttribute(vi, VI_ATTR_IO_PROT, 99), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);

    // A name's host name is kept; a literal's is not looked up.
    ViSession named = VI_NULL;
    ASSERT_EQ(open(socketName("localhost", m_server.port()), named), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(named, VI_ATTR_TCPIP_HOSTNAME, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "localhost");
    EXPECT_EQ(visa().viClose(named), VI_SUCCESS);
}

// The status byte and the trigger: refused with normal framing, sent as *STB? and *TRG with
// IEEE 488.2 strings.
TEST_F(SocketSession, StatusByteAndTriggerAsIeee4882Strings)
{
    const ViSession vi = openServer(m_server);
    ViUInt16 statusByte = 0;
    ViUInt16 protocol = 0;
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_IO_PROT, &protocol), VI_SUCCESS);
    EXPECT_EQ(protocol, VI_PROT_NORMAL);
    EXPECT_EQ(statusName(visa().viReadSTB(vi, &statusByte)), "VI_ERROR_NSUP_OPER");
    EXPECT_EQ(statusName(visa().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT)), "VI_ERROR_NSUP_OPER");

    set(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_IO_PROT, &protocol), VI_SUCCESS);
    EXPECT_EQ(protocol, VI_PROT_4882_STRS);
    write(vi, "*SRE 16\n");
    EXPECT_EQ(statusName(visa().viReadSTB(vi, &statusByte)), "VI_SUCCESS");
    EXPECT_EQ(statusByte, 0);
    // An answer left half read is dropped, as the device drops it, not taken for the byte's.
    write(vi, "*IDN?\n");
    EXPECT_EQ(read(vi, 5).bytes, "Bench");
    EXPECT_EQ(statusName(visa().viReadSTB(vi, &statusByte)), "VI_SUCCESS");
    EXPECT_EQ(statusByte, 0);
    EXPECT_EQ(statusName(visa().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT)), "VI_SUCCESS");
    EXPECT_EQ(statusName(visa().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT)), "VI_SUCCESS");
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "TRIGGERS?\n");
    EXPECT_EQ(read(vi, 64).bytes, "2\n");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// How viOpen ends for each kind of host: a refused port at once, an IPv6 literal (with a zone)
// and a name reach the server, a malformed host is no resource.
TEST_F(SocketSession, OpenEndsAsTheHostAnswers)
{
    RawSocketServer v6({.bindAddress = "::1"});
    ASSERT_TRUE(v6.listening());
    struct Row {
        std::string name;
        const char* status;
        milliseconds within;
    };
    const std::vector<Row> rows = {
        {socketName("127.0.0.1", m_server.port()), "VI_SUCCESS", milliseconds(100)},
        {socketName("localhost", m_server.port()), "VI_SUCCESS", milliseconds(100)},
        {socketName("[::1]", v6.port()), "VI_SUCCESS", milliseconds(100)},
        {socketName("127.0.0.1", 1), "VI_ERROR_RSRC_NFOUND", milliseconds(100)},
        {socketName("[::1]", 1), "VI_ERROR_RSRC_NFOUND", milliseconds(100)},
        {socketName("no-such-host.invalid", m_server.port()), "VI_ERROR_RSRC_NFOUND",
         milliseconds(1000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ViSession vi = VI_NULL;
        const auto started = Clock::now();
        EXPECT_EQ(statusName(open(row.name, vi)), row.status);
        EXPECT_LT(Clock::now() - started, row.within);
        if (vi != VI_NULL) {
            EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
        }
    }
}

// An IPv6 link-local address reaches the server through the interface its zone names: a veth
// pair of the namespace's own, its two ends with an address each.
TEST_F(SocketSession, Ipv6ZoneNamesTheInterface)
{
    if (std::getenv("BENCHTALK_PRIVATE_NETWORK") == nullptr ||
        std::system("ip link add bt-zone-a type veth peer name bt-zone-b && "
                    "ip link set bt-zone-a up && ip link set bt-zone-b up && "
                    "ip addr add fe80::a/64 dev bt-zone-a nodad && "
                    "ip addr add fe80::b/64 dev bt-zone-b nodad") != 0) {
        GTEST_SKIP() << "no veth pair can be made here";
    }
    RawSocketServer anywhere({.bindAddress = "::"});
    ASSERT_TRUE(anywhere.listening());
    ViSession vi = VI_NULL;
    ASSERT_EQ(statusName(open(socketName("[fe80::b%bt-zone-a]", anywhere.port()), vi)),
              "VI_SUCCESS");
    std::array<ViChar, VI_FIND_BUFLEN> address{};
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, address.data()), VI_SUCCESS);
    EXPECT_STREQ(address.data(), "fe80::b%bt-zone-a");
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "*IDN?\n");
    EXPECT_EQ(read(vi, 256).bytes, m_identity + "\n");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// A write to a connection the instrument closed fails with VI_ERROR_CONN_LOST, and never
// raises SIGPIPE (which would end this test program).
TEST_F(SocketSession, WriteToAClosedConnectionIsALostConnectionWithoutSigpipe)
{
    RawSocketServer closing({.fault = RawFault::DropMidAnswer});
    ASSERT_TRUE(closing.listening());
    const ViSession vi = openServer(closing);
    write(vi, "*IDN?\n");
    EXPECT_EQ(statusName(read(vi, 256).status), "VI_ERROR_CONN_LOST");
    // The first write after the peer's close may still go out (the peer's reset comes back for
    // it); the next ones must fail.
    ViStatus status = VI_SUCCESS;
    for (int attempt = 0; attempt < 100 && status == VI_SUCCESS; ++attempt) {
        ViUInt32 written = 0;
        status = visa().viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &written);
    }
    EXPECT_EQ(statusName(status), "VI_ERROR_CONN_LOST");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// An address whose packets go nowhere: viOpen ends at its open time-out. The namespace routes
// it into its own loopback, which drops what is not its own address.
TEST_F(SocketSession, UnroutableHostEndsAtTheOpenTimeOut)
{
    if (std::getenv("BENCHTALK_PRIVATE_NETWORK") == nullptr ||
        std::system("ip route replace 198.51.100.0/24 dev lo") != 0) {
        GTEST_SKIP() << "no route of our own can be made here";
    }
    ViSession vi = VI_NULL;
    const auto started = Clock::now();
    EXPECT_EQ(statusName(open(socketName("198.51.100.7", 5025), vi, kShortTimeout)),
              "VI_ERROR_TMO");
    const auto took = Clock::now() - started;
    EXPECT_GE(took, milliseconds(kShortTimeout) - milliseconds(5));
    EXPECT_LT(took, milliseconds(kShortTimeout) + kSlack);
}

// A read waiting on a silent instrument ends at once when another thread closes the session,
// and a job's read at once at its viTerminate, the session going on after it.
TEST_F(SocketSession, CloseAndTerminateEndAWaitingRead)
{
    ViSession vi = openServer(m_server);
    set(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    Read waited;
    std::thread reader([&] { waited = read(vi, 64); });
    std::this_thread::sleep_for(milliseconds(50)); // the read is waiting by then
    const auto closed = Clock::now();
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
    reader.join();
    EXPECT_TRUE(viFailed(waited.status)) << statusName(waited.status);
    EXPECT_LT(Clock::now() - closed, milliseconds(100));

    vi = openServer(m_server);
    set(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    ASSERT_EQ(visa().viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::array<ViUInt8, 64> buffer{};
    ViJobId job = 0;
    ASSERT_EQ(visa().viReadAsync(vi, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    std::this_thread::sleep_for(milliseconds(50));
    const auto terminated = Clock::now();
    ASSERT_EQ(visa().viTerminate(vi, VI_NULL, job), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    ASSERT_EQ(visa().viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 5000, &type, &context), VI_SUCCESS);
    ViStatus status = VI_SUCCESS;
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_STATUS, &status), VI_SUCCESS);
    EXPECT_EQ(statusName(status), "VI_ERROR_ABORT");
    EXPECT_LT(Clock::now() - terminated, milliseconds(100));
    visa().viClose(context);
    set(vi, VI_ATTR_TMO_VALUE, 2000);
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "*IDN?\n");
    EXPECT_EQ(read(vi, 256).bytes, m_identity + "\n");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// The hostile servers: each read ends with a clear status within its time-out and the slack,
// takes no more than its count, and the next session, to a sound server, works.
TEST_F(SocketSession, HostileServersEndInTimeAndTheNextSessionWorks)
{
    struct Row {
        const char* name;
        RawFault fault;
        const char* query;
        std::size_t count;
        const char* status;
        bool prompt;          // ends well before the time-out (a lost connection is told at once)
        bool termChar = true; // off for blocks, whose bytes may be line feeds
    };
    const Row rows[] = {
        {"garbage", RawFault::Garbage, "*IDN?\n", 4096, "VI_ERROR_TMO", false},
        {"reset mid-block", RawFault::ResetMidAnswer, "BLOCK? 1000000\n", 2000000,
         "VI_ERROR_CONN_LOST", true, false},
        {"closed mid-answer", RawFault::DropMidAnswer, "BLOCK? 1000000\n", 2000000,
         "VI_ERROR_CONN_LOST", true, false},
        {"accepts and never speaks", RawFault::Silent, "*IDN?\n", 256, "VI_ERROR_TMO", false},
        {"never answers", RawFault::NeverAnswer, "*IDN?\n", 256, "VI_ERROR_TMO", false},
        {"answer longer than the count", RawFault::Oversize, "*IDN?\n", 100, "VI_SUCCESS_MAX_CNT",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawSocketServer hostile({.fault = row.fault});
        ASSERT_TRUE(hostile.listening());
        const ViSession vi = openServer(hostile);
        set(vi, VI_ATTR_TMO_VALUE, kShortTimeout);
        set(vi, VI_ATTR_TERMCHAR_EN, row.termChar ? VI_TRUE : VI_FALSE);
        write(vi, row.query);
        const Read answer = read(vi, row.count);
        EXPECT_EQ(statusName(answer.status), row.status);
        EXPECT_LE(answer.bytes.size(), row.count);
        EXPECT_LT(answer.took,
                  row.prompt ? milliseconds(100) : milliseconds(kShortTimeout) + kSlack);
        EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);

        const ViSession next = openServer(m_server);
        set(next, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        write(next, "*IDN?\n");
        EXPECT_EQ(read(next, 256).bytes, m_identity + "\n");
        EXPECT_EQ(visa().viClose(next), VI_SUCCESS);
    }
}

// Waits until the server has seen every connection end, so that its ends are not counted.
void awaitServerIdle(const RawSocketServer& server)
{
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (server.open() > 0 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(1));
    }
}

int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// The descriptors open once whatever a closed session held is gone: a session's end may finish
// on the library's own thread just after viClose returns.
int settledDescriptors(int expected)
{
    const auto giveUp = Clock::now() + std::chrono::seconds(2);
    int count = openDescriptors();
    while (count > expected && Clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(1));
        count = openDescriptors();
    }
    return count;
}

std::size_t heapInUse()
{
    return ::mallinfo2().uordblks;
}

// 1,000 sessions opened and closed leave no descriptor behind, and no memory.
TEST_F(SocketSession, ThousandOpenCloseCyclesLeaveNoDescriptorNorMemory)
{
    // The first session makes what the library keeps for its life; count after it.
    ViSession vi = openServer(m_server);
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
    awaitServerIdle(m_server);
    const int before = openDescriptors();
    const std::size_t heapBefore = heapInUse();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        ASSERT_EQ(open(socketName("127.0.0.1", m_server.port()), vi), VI_SUCCESS) << cycle;
        ASSERT_EQ(visa().viClose(vi), VI_SUCCESS);
    }
    awaitServerIdle(m_server);
    EXPECT_EQ(settledDescriptors(before), before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A few kilobytes of the allocator's own come and go; a session's leak would be 1,000 times
    // its size.
    EXPECT_LT(heapInUse(), heapBefore + 64 * 1024);
#else
    static_cast<void>(heapBefore); // the sanitizer's allocator keeps no such count
#endif
}

} // namespace
