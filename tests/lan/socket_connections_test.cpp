// How raw-socket sessions come and go on BenchTalk's library: viOpen for every kind of host
// (a name, IPv4, IPv6 with a zone, a refused port, an unroutable address), the hostile servers,
// each ending with a clear status in time and leaving the next session working, and 1,000
// open/close cycles leaving nothing behind.
#include "open_deadline.h"
#include "socket_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <malloc.h>

namespace {

using namespace socket_tests;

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

    // An open time-out of 0, as PyVISA passes by default to mean "wait for no lock", still
    // gives the connection its time rather than failing every LAN open at once.
    const auto immediate = Clock::now();
    EXPECT_EQ(statusName(open(socketName("198.51.100.7", 5025), vi, VI_TMO_IMMEDIATE)),
              "VI_ERROR_TMO");
    const auto tookImmediate = Clock::now() - immediate;
    EXPECT_GE(tookImmediate, tcpip::kImmediateOpenTime - milliseconds(5));
    EXPECT_LT(tookImmediate, tcpip::kImmediateOpenTime + kSlack);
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
    // One may be fewer: the server's side of the first session can close after the count.
    EXPECT_LE(settledDescriptors(before), before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A few kilobytes of the allocator's own come and go; a session's leak would be 1,000 times
    // its size.
    EXPECT_LT(heapInUse(), heapBefore + 64 * 1024);
#else
    static_cast<void>(heapBefore); // the sanitizer's allocator keeps no such count
#endif
}

} // namespace
