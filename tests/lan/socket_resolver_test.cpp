// A host name whose resolver never answers: viOpen of a SOCKET name gives up at its open
// time-out, not the resolver's, and the next session works. The resolver is this test's own:
// a UDP socket on the namespace's 127.0.0.1:53 that takes nothing, named by a resolv.conf bound
// over the system's in a mount namespace of the test's own, so nothing leaves the namespace.
#include "all_operations.h"
#include "raw_socket_server.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlack{250};
constexpr ViUInt32 kOpenTimeout = 300; // ms

const AllOperations& visa()
{
    static AllOperations loaded;
    if (loaded.handle == nullptr && !loaded.load(BENCHTALK_VISA_LIBRARY)) {
        ADD_FAILURE() << dlerror();
    }
    return loaded;
}

bool bindOver(const std::string& text, const char* target, const char* file)
{
    std::ofstream(file) << text;
    return ::mount(file, target, nullptr, MS_BIND, nullptr) == 0;
}

// Why the silent resolver could not be set up, or empty once it is. Made before any thread
// starts, as a mount namespace must be.
std::string silentResolver(int& socketOut)
{
    if (std::getenv("BENCHTALK_PRIVATE_NETWORK") == nullptr) {
        return "not in a private network namespace";
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "no mount namespace of our own";
    }
    const std::string dir = ::testing::TempDir();
    if (!bindOver("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n", "/etc/resolv.conf",
                  (dir + "benchtalk-resolv.conf").c_str()) ||
        !bindOver("hosts: files dns\n", "/etc/nsswitch.conf",
                  (dir + "benchtalk-nsswitch.conf").c_str())) {
        return "cannot bind our resolver configuration";
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "port 53 is not ours";
    }
    socketOut = fd;
    return {};
}

class SlowResolver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_unavailable = silentResolver(s_resolver); }

    void SetUp() override
    {
        if (!s_unavailable.empty()) {
            GTEST_SKIP() << s_unavailable;
        }
        ASSERT_NE(visa().handle, nullptr);
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override
    {
        if (m_rm != VI_NULL) {
            visa().viClose(m_rm);
        }
    }

    static inline std::string s_unavailable;
    static inline int s_resolver = -1;
    ViSession m_rm = VI_NULL;
};

TEST_F(SlowResolver, OpenEndsAtItsTimeOutAndTheNextSessionWorks)
{
    RawSocketServer server({});
    ASSERT_TRUE(server.listening());
    for (const char* host : {"slow.example", "slower.example"}) {
        SCOPED_TRACE(host);
        const std::string name = std::string("TCPIP0::") + host + "::5025::SOCKET";
        ViSession vi = VI_NULL;
        const auto started = Clock::now();
        EXPECT_EQ(statusName(visa().viOpen(m_rm, name.c_str(), VI_NO_LOCK, kOpenTimeout, &vi)),
                  "VI_ERROR_TMO");
        const auto took = Clock::now() - started;
        EXPECT_GE(took, milliseconds(kOpenTimeout) - milliseconds(5));
        EXPECT_LT(took, milliseconds(kOpenTimeout) + kSlack);

        // A literal needs no resolver: it opens at once beside the lookup left running.
        const std::string sound =
            "TCPIP0::127.0.0.1::" + std::to_string(server.port()) + "::SOCKET";
        ASSERT_EQ(visa().viOpen(m_rm, sound.c_str(), VI_NO_LOCK, kOpenTimeout, &vi), VI_SUCCESS);
        EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
    }
}

} // namespace
