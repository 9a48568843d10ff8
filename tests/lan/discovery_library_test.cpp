// The configuration file through the real library, loaded by the real loader, in a network
// namespace of its own: aliases in viParseRsrc, viParseRsrcEx and viOpen (on a SOCKET resource
// served on loopback), an edit applying to the next resource manager, the configured names in
// the list, the switches keeping every packet home (seen on a veth pair), the search's bound,
// and, run by discovery_mdns_test.sh beside a real Avahi daemon, what mDNS finds.
#include "visa_extended_api.h"
#include "visa_loader.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loose enough for two loaded cores and a sanitizer; a search that ignores its wait, or waits
// for a daemon that is not there, takes far longer than its wait plus this.
constexpr auto kMargin = 1500ms;

using ParseRsrc = ViStatus (*)(ViSession, ViConstRsrc, ViPUInt16, ViPUInt16);
using ParseRsrcEx = ViStatus (*)(ViSession, ViConstRsrc, ViPUInt16, ViPUInt16, ViChar*, ViChar*,
                                 ViChar*);
using GetAttribute = ViStatus (*)(ViObject, ViAttr, void*);

// A descriptor closed with its scope.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

class ConfiguredLibrary : public testing::Test {
  protected:
    void SetUp() override
    {
        m_file = std::filesystem::path(testing::TempDir()) /
                 ("discovery-library-" + std::to_string(getpid()) + ".conf");
        configure("");
        setenv("BENCHTALK_VISA_CONFIG", m_file.c_str(), 1);
        m_loaded = loadVisaLibraryFrom({BENCHTALK_VISA_LIBRARY});
        ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
        void* handle = dlopen(BENCHTALK_VISA_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        m_parseRsrc = reinterpret_cast<ParseRsrc>(dlsym(handle, "viParseRsrc"));
        m_parseRsrcEx = reinterpret_cast<ParseRsrcEx>(dlsym(handle, "viParseRsrcEx"));
        m_getAttribute = reinterpret_cast<GetAttribute>(dlsym(handle, "viGetAttribute"));
        dlclose(handle);
        ASSERT_TRUE(m_parseRsrc && m_parseRsrcEx && m_getAttribute);
    }

    void TearDown() override
    {
        for (ViSession rm : m_managers) {
            visa().viClose(rm);
        }
        std::filesystem::remove(m_file);
    }

    const VisaFunctions& visa() const { return m_loaded.library->functions(); }

    void configure(const std::string& text) { std::ofstream(m_file, std::ios::trunc) << text; }

    ViSession openManager()
    {
        ViSession rm = VI_NULL;
        EXPECT_EQ(visa().viOpenDefaultRM(&rm), VI_SUCCESS);
        m_managers.push_back(rm);
        return rm;
    }

    std::vector<std::string> find(ViSession rm, const char* expression)
    {
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        std::array<ViChar, VI_FIND_BUFLEN> name{};
        const ViStatus status = visa().viFindRsrc(rm, expression, &list, &count, name.data());
        std::vector<std::string> names;
        if (status != VI_SUCCESS) {
            EXPECT_EQ(status, VI_ERROR_RSRC_NFOUND) << statusName(status);
            return names;
        }
        names.emplace_back(name.data());
        for (ViUInt32 i = 1; i < count; ++i) {
            EXPECT_EQ(visa().viFindNext(list, name.data()), VI_SUCCESS);
            names.emplace_back(name.data());
        }
        visa().viClose(list);
        return names;
    }

    struct Parsed {
        ViStatus status = VI_SUCCESS;
        ViUInt16 type = 0;
        ViUInt16 board = 0;
        std::string resourceClass;
        std::string expanded;
        std::string alias;
    };
    Parsed parseEx(ViSession rm, const std::string& name)
    {
        Parsed parsed;
        std::array<ViChar, VI_FIND_BUFLEN> resourceClass{};
        std::array<ViChar, VI_FIND_BUFLEN> expanded{};
        std::array<ViChar, VI_FIND_BUFLEN> alias{};
        parsed.status = m_parseRsrcEx(rm, name.c_str(), &parsed.type, &parsed.board,
                                      resourceClass.data(), expanded.data(), alias.data());
        parsed.resourceClass = resourceClass.data();
        parsed.expanded = expanded.data();
        parsed.alias = alias.data();
        return parsed;
    }

    std::filesystem::path m_file;
    VisaLoadResult m_loaded;
    std::vector<ViSession> m_managers;
    ParseRsrc m_parseRsrc = nullptr;
    ParseRsrcEx m_parseRsrcEx = nullptr;
    GetAttribute m_getAttribute = nullptr;
};

// A TCP port on loopback that takes connections and says nothing; its port.
std::pair<std::unique_ptr<Descriptor>, unsigned> loopbackListener()
{
    auto listener = std::make_unique<Descriptor>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener->get(), 4) != 0 ||
        getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {nullptr, 0};
    }
    return {std::move(listener), ntohs(address.sin_port)};
}

TEST_F(ConfiguredLibrary, AliasesInEveryNameFieldAndOpen)
{
    auto [listener, port] = loopbackListener();
    ASSERT_NE(listener, nullptr);
    const std::string served = "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
    configure("mdns = off\nbroadcast = off\n"
              "alias Bench = " +
              served +
              "\n"
              "alias Scope = TCPIP::127.0.0.1::hislip0\n"
              "alias Serial = ASRL/dev/ttyBenchTalkAbsent::INSTR\n");
    const ViSession rm = openManager();

    const struct {
        std::string given;
        ViStatus status;
        ViUInt16 type;
        const char* resourceClass;
        std::string expanded;
        const char* alias;
    } rows[] = {
        {"Bench", VI_SUCCESS, 6, "SOCKET", served, "Bench"},
        {"BENCH", VI_SUCCESS, 6, "SOCKET", served, "BENCH"},
        {"tcpip::127.0.0.1::" + std::to_string(port) + "::socket", VI_SUCCESS, 6, "SOCKET", served,
         "Bench"},
        {"Scope", VI_SUCCESS, 6, "INSTR", "TCPIP0::127.0.0.1::hislip0::INSTR", "Scope"},
        {"Serial", VI_SUCCESS, 4, "INSTR", "ASRL/dev/ttyBenchTalkAbsent::INSTR", "Serial"},
        {"Nobody", VI_ERROR_RSRC_NFOUND, 0, "", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        const Parsed parsed = parseEx(rm, row.given);
        ASSERT_EQ(parsed.status, row.status) << statusName(parsed.status);
        ViUInt16 type = 0;
        ViUInt16 board = 99;
        EXPECT_EQ(m_parseRsrc(rm, row.given.c_str(), &type, &board), row.status);
        if (row.status == VI_SUCCESS) {
            EXPECT_EQ(parsed.type, row.type);
            EXPECT_EQ(type, row.type);
            EXPECT_EQ(board, 0);
            EXPECT_EQ(parsed.resourceClass, row.resourceClass);
            EXPECT_EQ(parsed.expanded, row.expanded);
            EXPECT_EQ(parsed.alias, row.alias);
        }
    }

    // viOpen of an alias does what viOpen of its name does, and reaches the same server.
    ViSession direct = VI_NULL;
    const ViStatus directly = visa().viOpen(rm, served.c_str(), VI_NO_LOCK, 2000, &direct);
    ViSession aliased = VI_NULL;
    EXPECT_EQ(visa().viOpen(rm, "Bench", VI_NO_LOCK, 2000, &aliased), directly)
        << statusName(directly);
    if (directly == VI_SUCCESS) {
        pollfd waiting{listener->get(), POLLIN, 0};
        EXPECT_EQ(poll(&waiting, 1, 2000), 1) << "no connection came";
        std::array<ViChar, VI_FIND_BUFLEN> name{};
        EXPECT_EQ(m_getAttribute(aliased, VI_ATTR_RSRC_NAME, name.data()), VI_SUCCESS);
        EXPECT_EQ(std::string(name.data()), served);
        visa().viClose(aliased);
        visa().viClose(direct);
    }
    ViSession none = 99;
    EXPECT_EQ(visa().viOpen(rm, "Nobody", VI_NO_LOCK, 0, &none), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(none, VI_NULL);
}

TEST_F(ConfiguredLibrary, AnEditAppliesToTheNextResourceManager)
{
    configure("mdns = off\nbroadcast = off\nalias Scope = TCPIP0::10.0.0.1::inst0::INSTR\n");
    const ViSession before = openManager();
    configure("mdns = off\nbroadcast = off\n"
              "alias Scope = TCPIP0::10.0.0.2::inst0::INSTR\n"
              "# a longer file, so the change shows whatever the clock's grain\n");
    const ViSession after = openManager();
    EXPECT_EQ(parseEx(before, "Scope").expanded, "TCPIP0::10.0.0.1::inst0::INSTR");
    EXPECT_EQ(parseEx(after, "Scope").expanded, "TCPIP0::10.0.0.2::inst0::INSTR");
}

TEST_F(ConfiguredLibrary, TheLanListsTheConfiguredTcpipNames)
{
    configure("mdns = off\nbroadcast = off\n"
              "resource = TCPIP0::10.0.0.20::hislip0::INSTR\n"
              "resource = USB0::0x1234::0x5678::SN1::INSTR\n" // USB lists what it finds
              "resource = TCPIP0::10.0.0.3::5025::SOCKET\n"
              "resource = tcpip::10.0.0.20::hislip0,4880\n" // the first one again
              "bad line\n");
    const ViSession rm = openManager();
    const std::vector<std::string> configured{"TCPIP0::10.0.0.20::hislip0::INSTR",
                                              "TCPIP0::10.0.0.3::5025::SOCKET"};
    EXPECT_EQ(find(rm, "TCPIP?*"), configured);
    EXPECT_EQ(find(rm, "TCPIP?*SOCKET"), std::vector<std::string>{configured[1]});
    const std::vector<std::string> all = find(rm, "?*");
    for (const std::string& name : configured) {
        EXPECT_EQ(std::count(all.begin(), all.end(), name), 1) << name;
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), "USB0::0x1234::0x5678::SN1::INSTR"), 0);
    // viParseRsrcEx gives a configured name as the list spells it, without a search.
    EXPECT_EQ(parseEx(rm, "TCPIP::10.0.0.20::HISLIP0,4880").expanded, configured[0]);
}

// A veth pair in the test's namespace, and a capture of every IPv4 UDP packet that reaches its
// far end; none where the namespace cannot have one (skipped).
class VethCapture {
  public:
    VethCapture()
    {
        if (std::system("ip link add bt-disc0 type veth peer name bt-disc1 2>/dev/null && "
                        "ip addr add 10.78.0.1/24 broadcast 10.78.0.255 dev bt-disc0 && "
                        "ip link set bt-disc0 up && ip link set bt-disc1 up") != 0) {
            return;
        }
        m_capture = std::make_unique<Descriptor>(
            socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP)));
        sockaddr_ll far{};
        far.sll_family = AF_PACKET;
        far.sll_protocol = htons(ETH_P_IP);
        far.sll_ifindex = static_cast<int>(if_nametoindex("bt-disc1"));
        if (m_capture->get() < 0 || far.sll_ifindex == 0 ||
            bind(m_capture->get(), reinterpret_cast<sockaddr*>(&far), sizeof far) != 0) {
            m_capture.reset();
        }
    }
    ~VethCapture() { (void)std::system("ip link del bt-disc0 2>/dev/null"); }
    VethCapture(const VethCapture&) = delete;
    VethCapture& operator=(const VethCapture&) = delete;

    bool ready() const { return m_capture != nullptr; }

    // The UDP packets that came, by destination port, waiting up to `wait` for the first.
    std::vector<unsigned> udpPorts(std::chrono::milliseconds wait) const
    {
        std::vector<unsigned> ports;
        pollfd waiting{m_capture->get(), POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) {
            return ports;
        }
        std::array<unsigned char, 2048> packet{};
        ssize_t got = 0;
        while ((got = recv(m_capture->get(), packet.data(), packet.size(), 0)) > 0) {
            const auto headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
            if (packet[9] == IPPROTO_UDP && static_cast<std::size_t>(got) >= headerLength + 4) {
                ports.push_back(packet[headerLength + 2] * 256u + packet[headerLength + 3]);
            }
        }
        return ports;
    }

  private:
    std::unique_ptr<Descriptor> m_capture;
};

TEST_F(ConfiguredLibrary, SwitchedOffNothingLeavesForTheLan)
{
    const VethCapture veth;
    if (!veth.ready()) {
        GTEST_SKIP() << "no veth pair can be made in this namespace";
    }
    // The capture sees a broadcast when there is one: the test's own, to VXI-11's portmapper.
    {
        const Descriptor sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ASSERT_EQ(setsockopt(sender.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
        ASSERT_EQ(setsockopt(sender.get(), SOL_SOCKET, SO_BINDTODEVICE, "bt-disc0", 9), 0);
        sockaddr_in everyone{};
        everyone.sin_family = AF_INET;
        everyone.sin_port = htons(111);
        everyone.sin_addr.s_addr = inet_addr("10.78.0.255");
        ASSERT_EQ(sendto(sender.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&everyone),
                         sizeof everyone),
                  1);
        EXPECT_EQ(veth.udpPorts(2000ms), std::vector<unsigned>{111});
    }
    configure("broadcast = off\nmdns = off\nsearch-wait-ms = 200\n");
    const ViSession rm = openManager();
    find(rm, "?*");
    find(rm, "TCPIP?*");
    EXPECT_EQ(veth.udpPorts(0ms), std::vector<unsigned>{});
}

TEST_F(ConfiguredLibrary, TheSearchEndsWithinItsWait)
{
    const struct {
        const char* what;
        const char* text;
        std::chrono::milliseconds wait;
    } rows[] = {
        {"both ways, the default wait", "", 1000ms},
        {"both ways, a short wait", "search-wait-ms = 200\n", 200ms},
        {"no wait at all", "search-wait-ms = 0\n", 0ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        configure(std::string(row.text) + "# " + row.what + "\n");
        const ViSession rm = openManager();
        for (const char* expression : {"?*", "TCPIP?*", "USB?*"}) {
            SCOPED_TRACE(expression);
            const Clock::time_point start = Clock::now();
            find(rm, expression);
            EXPECT_LT(Clock::now() - start, row.wait + kMargin);
        }
    }
}

// Run with no D-Bus system bus (the plain run) and, by discovery_mdns_test.sh, with a bus but
// no Avahi on it: either way mDNS finds nothing and costs no wait.
TEST_F(ConfiguredLibrary, AnAbsentMdnsDaemonCostsNoWait)
{
    configure("broadcast = off\nsearch-wait-ms = 20000\n");
    const ViSession rm = openManager();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(find(rm, "TCPIP?*"), std::vector<std::string>{});
    EXPECT_LT(Clock::now() - start, kMargin);
}

// What the daemon discovery_mdns_test.sh runs has been told to announce, on its one address.
TEST_F(ConfiguredLibrary, MdnsFindsWhatIsAnnounced)
{
    const char* address = std::getenv("BENCHTALK_TEST_MDNS_ADDRESS");
    if (address == nullptr) {
        GTEST_SKIP() << "run by discovery_mdns_test.sh, beside an Avahi daemon of its own";
    }
    const std::string host = std::string("TCPIP0::") + address;
    configure("broadcast = off\nsearch-wait-ms = 5000\n"
              "resource = TCPIP0::10.77.0.200::inst0::INSTR\n"
              "resource = " +
              host + "::5025::SOCKET\n");
    const ViSession rm = openManager();
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> found = find(rm, "TCPIP?*");
    EXPECT_LT(Clock::now() - start, 5000ms + kMargin);
    // Configured first; then each announced one once, in the order of their canonical names:
    // the VXI-11 and LXI records are one instrument, the raw port 5025 was configured already,
    // the web page is no instrument.
    EXPECT_EQ(found, (std::vector<std::string>{
                         "TCPIP0::10.77.0.200::inst0::INSTR", host + "::5025::SOCKET",
                         host + "::5026::SOCKET", host + "::hislip0,4990::INSTR",
                         host + "::hislip0::INSTR", host + "::inst0::INSTR"}));

    // viParseRsrcEx never waits for a search, with a daemon to ask or not.
    const Clock::time_point parsing = Clock::now();
    EXPECT_EQ(parseEx(rm, host + "::hislip0,4880").status, VI_SUCCESS);
    EXPECT_LT(Clock::now() - parsing, kMargin);

    configure("broadcast = off\nmdns = off\nsearch-wait-ms = 5000\n# switched off\n");
    EXPECT_EQ(find(openManager(), "TCPIP?*"), std::vector<std::string>{});
}

// discovery_mdns_test.sh has announced a service whose host has no address: its resolution
// never completes, and the search ends at its wait all the same.
TEST_F(ConfiguredLibrary, MdnsSearchEndsAtItsWait)
{
    if (std::getenv("BENCHTALK_TEST_MDNS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "run by discovery_mdns_test.sh, beside an Avahi daemon of its own";
    }
    configure("broadcast = off\nsearch-wait-ms = 300\n");
    const ViSession rm = openManager();
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> found = find(rm, "TCPIP?*");
    EXPECT_LT(Clock::now() - start, 300ms + kMargin);
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const std::string& name) { return name.find("5099") != name.npos; }),
              0);
}

} // namespace
