// The broadcast search in this test's private namespace: a veth pair whose far end lives in a
// namespace of a child process, where a portmapper answers GETPORT broadcasts over UDP.
#include "vxi11_broadcast.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

bool run(const std::string& command)
{
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// In the child's namespace: answers each GETPORT for the core channel twice (the search must
// list the host once) and sends a reply to another search's XID first (to be ignored).
[[noreturn]] void answerBroadcasts(int ready)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(111);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(1);
    }
    const char byte = 1;
    (void)!::write(ready, &byte, 1);
    for (;;) {
        unsigned char call[256];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            ::recvfrom(fd, call, sizeof call, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // xid, CALL, version 2, portmapper 100000 version 2 GETPORT, ..., program 0x0607AF
        if (got < 56 || call[15] != 0xa0 || call[23] != 3 || call[42] != 0x07 || call[43] != 0xaf) {
            continue;
        }
        unsigned char reply[28] = {};
        std::copy(call, call + 4, reply);
        reply[7] = 1;     // REPLY, accepted, no verifier, SUCCESS
        reply[26] = 0x04; // port 1025
        reply[27] = 0x01;
        unsigned char other[28];
        std::copy(reply, reply + 28, other);
        other[3] ^= 0xff;
        for (const unsigned char* datagram : {other, reply, reply}) {
            ::sendto(fd, datagram, 28, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
}

TEST(Vxi11Broadcast, EachAnsweringHostIsListedOnceWithinTheWait)
{
    if (!run("ip link add vxi11a type veth peer name vxi11b")) {
        GTEST_SKIP() << "no veth pair can be made here";
    }
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char go = 0;
        if (::unshare(CLONE_NEWNET) != 0 || ::write(fromChild[1], &go, 1) != 1 ||
            ::read(toChild[0], &go, 1) != 1 ||
            !run("ip addr add 10.77.0.2/24 brd + dev vxi11b && ip link set vxi11b up")) {
            ::_exit(1);
        }
        answerBroadcasts(fromChild[1]);
    }
    char byte = 0;
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
    ASSERT_TRUE(run("ip link set vxi11b netns " + std::to_string(child)));
    ASSERT_TRUE(run("ip addr add 10.77.0.1/24 brd + dev vxi11a && ip link set vxi11a up"));
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1) << "the child's portmapper listens";
    // The link comes up a moment after it is set up; a host that answers late is not listed,
    // so the first search may miss it: each waits its bound and no longer.
    std::vector<std::string> hosts;
    for (int attempt = 0; attempt < 20 && hosts.empty(); ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        hosts = tcpip::broadcastForVxi11Hosts(200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms + 100ms);
    }
    EXPECT_EQ(hosts, std::vector<std::string>{"TCPIP0::10.77.0.2::inst0::INSTR"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    run("ip link del vxi11a");
}

TEST(Vxi11Broadcast, LoopbackAloneIsNotSearched)
{
    // Only lo is up in a fresh private namespace, and it has no broadcast.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tcpip::broadcastForVxi11Hosts(1000ms).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "nothing to wait for";
}

} // namespace
