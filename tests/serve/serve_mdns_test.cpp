// The served instruments announced through a real Avahi daemon and found by our own library's
// LAN search (run by serve_mdns_test.sh, beside a daemon and a D-Bus of its own), and nothing
// announced where no other host could connect or no daemon runs.
#include "all_operations.h"
#include "mdns_announce.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

using serve::AnnouncedProtocol;
using serve::DeviceNameKind;
using serve::InstrumentCatalog;
using serve::MdnsAnnouncement;
using serve::ServeSettings;

// The ports are only what gets announced; no test here starts a server on them.
const std::vector<AnnouncedProtocol> bothProtocols = {{DeviceNameKind::Hislip, 4880},
                                                      {DeviceNameKind::Vxi11, 111}};

ServeSettings listeningOn(std::vector<std::string> hosts)
{
    ServeSettings settings;
    // Default settings already list the loopback addresses. Without clearing them, each row would
    // test more hosts than it names.
    settings.listen.clear();
    for (std::string& host : hosts) {
        settings.listen.push_back({std::move(host)});
    }
    return settings;
}

TEST(MdnsAnnouncementTest, ScopesAreWhereOtherHostsCanConnect)
{
    using Scopes = std::vector<std::pair<int, int>>; // interface (-1 any), Avahi protocol
    // In Avahi's numbering protocol 0 is IPv4 and -1 is either family. "::" gives -1 because that
    // socket takes IPv4 clients too. Listing both wildcards yields both scopes unmerged, and a
    // loopback address beside a wildcard adds none.
    const struct {
        std::vector<std::string> listen;
        Scopes scopes;
    } rows[] = {
        {{"127.0.0.1", "::1"}, {}},
        {{"127.0.0.5"}, {}},
        {{"10.9.9.9"}, {}}, // no interface of this host holds it
        {{"0.0.0.0"}, {{-1, 0}}},
        {{"::"}, {{-1, -1}}},
        {{"0.0.0.0", "::"}, {{-1, 0}, {-1, -1}}},
        {{"127.0.0.1", "0.0.0.0"}, {{-1, 0}}},
    };
    for (const auto& row : rows) {
        Scopes scopes;
        for (const MdnsAnnouncement::Scope& scope :
             MdnsAnnouncement::scopesOf(listeningOn(row.listen))) {
            scopes.emplace_back(scope.interfaceIndex, scope.protocol);
        }
        EXPECT_EQ(scopes, row.scopes) << testing::PrintToString(row.listen);
    }
}

TEST(MdnsAnnouncementTest, NothingWithoutADaemonOrWithLoopbackOnly)
{
    const InstrumentCatalog catalog({{0, "USB0::0x1::0x2::A::INSTR"}});
    // Loopback only: no other host could connect, whatever runs.
    EXPECT_EQ(MdnsAnnouncement::start(catalog, ServeSettings{}, bothProtocols), nullptr);
    // When the variable is set a daemon is running and this call could succeed, so the check is
    // made only without it.
    if (std::getenv("BENCHTALK_TEST_MDNS_ADDRESS") == nullptr) {
        // No daemon on the bus this test was given.
        EXPECT_EQ(MdnsAnnouncement::start(catalog, listeningOn({"0.0.0.0"}), bothProtocols),
                  nullptr);
    }
    // An empty catalog has nothing to announce, so the result is null with or without a daemon;
    // hence it stands outside the condition.
    EXPECT_EQ(MdnsAnnouncement::start(InstrumentCatalog(), listeningOn({"0.0.0.0"}), bothProtocols),
              nullptr);
}

class ConfiguredSearch : public testing::Test {
  protected:
    void SetUp() override
    {
        char path[] = "/tmp/benchtalk-serve-mdns-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        m_config = path;
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the library is loaded and can look for it.
        std::ofstream(m_config) << "broadcast = off\nsearch-wait-ms = 3000\n";
        ::setenv("BENCHTALK_VISA_CONFIG", m_config.c_str(), 1);
        ASSERT_TRUE(m_visa.load(BENCHTALK_VISA_LIBRARY)) << dlerror();
    }
    void TearDown() override { ::unlink(m_config.c_str()); }

    std::vector<std::string> search()
    {
        ViSession rm = VI_NULL;
        EXPECT_EQ(m_visa.viOpenDefaultRM(&rm), VI_SUCCESS);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        ViChar name[VI_FIND_BUFLEN] = {};
        std::vector<std::string> found;
        // viFindRsrc delivers the first name itself along with the total, so the loop starts at 1:
        // four matches mean three viFindNext calls. When nothing matches the status is an error,
        // there is no list to close, and the result is empty.
        if (m_visa.viFindRsrc(rm, "TCPIP?*", &list, &count, name) == VI_SUCCESS) {
            found.emplace_back(name);
            for (ViUInt32 i = 1; i < count; ++i) {
                EXPECT_EQ(m_visa.viFindNext(list, name), VI_SUCCESS);
                found.emplace_back(name);
            }
            m_visa.viClose(list);
        }
        m_visa.viClose(rm);
        return found;
    }

    std::string m_config;
    AllOperations m_visa;
};

TEST_F(ConfiguredSearch, TheLanSearchFindsEveryServedInstrumentUnderItsNumber)
{
    const char* address = std::getenv("BENCHTALK_TEST_MDNS_ADDRESS");
    if (address == nullptr) {
        GTEST_SKIP() << "run by serve_mdns_test.sh, beside an Avahi daemon of its own";
    }
    const InstrumentCatalog catalog(
        {{0, "USB0::0x1::0x2::A::INSTR"}, {3, "ASRL/dev/ttyUSB0::INSTR"}});
    auto announcement = MdnsAnnouncement::start(catalog, listeningOn({address}), bothProtocols);
    ASSERT_NE(announcement, nullptr);
    // Searching earlier could miss services the daemon has not finished registering.
    ASSERT_TRUE(announcement->waitUntilAnnounced(std::chrono::seconds(10)));

    const std::string host = std::string("TCPIP0::") + address;
    // Two instruments under two protocols make four names. The numbers 0 and 3 leave a gap on
    // purpose: names built from the position in the catalog would say 1 instead of 3. The order of
    // replies is not fixed, so it is not checked.
    EXPECT_THAT(search(),
                testing::UnorderedElementsAre(host + "::hislip0::INSTR", host + "::hislip3::INSTR",
                                              host + "::inst0::INSTR", host + "::inst3::INSTR"));
}

} // namespace
