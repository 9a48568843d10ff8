// The server core's parts that need no network: who may connect, which device names reach an
// instrument, and the served library's operations.
#include "client_filter.h"
#include "instrument_catalog.h"
#include "visa_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using serve::ClientFilter;
using serve::DeviceNameKind;
using serve::InstrumentCatalog;

// A peer as accept() gives it: IPv4 in sockaddr_in, anything with ':' in sockaddr_in6.
struct Peer {
    // Large enough, and suitably aligned, for the address structure of either family.
    sockaddr_storage storage{};
    // The size of the structure really stored, not of the storage, as accept() would report it.
    socklen_t length = 0;

    explicit Peer(const std::string& address, std::uint16_t port = 50000)
    {
        if (address.find(':') == std::string::npos) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &v4.sin_addr), 1) << address;
            std::memcpy(&storage, &v4, sizeof v4);
            length = sizeof v4;
        } else {
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr), 1) << address;
            std::memcpy(&storage, &v6, sizeof v6);
            length = sizeof v6;
        }
    }
    // Points into this object, so the Peer must outlive the use of the pointer.
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct FilterCase {
    std::vector<std::string> networks;
    std::string peer;
    bool allowed;
};

TEST(ClientFilterTest, AllowsExactlyThePeersInItsNetworks)
{
    const FilterCase cases[] = {
        // The default: loopback only, IPv4 also as an IPv6 socket sees it.
        {{}, "127.0.0.1", true},
        {{}, "127.200.3.4", true},
        {{}, "::1", true},
        {{}, "::ffff:127.0.0.1", true},
        {{}, "192.168.1.20", false},
        {{}, "::ffff:192.168.1.20", false},
        {{}, "::2", false},
        {{}, "fe80::1", false},
        // Naming networks replaces the default.
        {{"192.168.10.0/24"}, "192.168.10.77", true},
        {{"192.168.10.0/24"}, "192.168.11.77", false},
        {{"192.168.10.0/24"}, "127.0.0.1", false},
        {{"192.168.10.0/24"}, "::ffff:192.168.10.5", true},
        {{"192.168.10.0/24"}, "::ffff:192.168.9.5", false},
        // Prefixes not on a byte boundary, and host bits in the network ignored.
        {{"10.1.2.64/26"}, "10.1.2.127", true},
        {{"10.1.2.64/26"}, "10.1.2.128", false},
        {{"10.1.2.64/26"}, "10.1.2.63", false},
        {{"10.1.2.99/26"}, "10.1.2.70", true},
        // A bare address is one host; /32 too.
        {{"10.1.2.3"}, "10.1.2.3", true},
        {{"10.1.2.3"}, "10.1.2.4", false},
        {{"10.1.2.3/32"}, "10.1.2.3", true},
        {{"10.1.2.3/32"}, "10.1.2.2", false},
        // /0: everyone of that family, no one of the other.
        {{"0.0.0.0/0"}, "203.0.113.9", true},
        {{"0.0.0.0/0"}, "::ffff:203.0.113.9", true},
        {{"0.0.0.0/0"}, "2001:db8::1", false},
        {{"::/0"}, "2001:db8::1", true},
        {{"::/0"}, "203.0.113.9", false},
        // IPv6 networks.
        {{"2001:db8:1::/48"}, "2001:db8:1:ffff::5", true},
        {{"2001:db8:1::/48"}, "2001:db8:2::5", false},
        {{"fe80::/10"}, "febf::1", true},
        {{"fe80::/10"}, "fec0::1", false},
        {{"::1/128"}, "::1", true},
        {{"::1/128"}, "127.0.0.1", false},
        // An IPv4 network written in the mapped form is that IPv4 network.
        {{"::ffff:10.0.0.0/104"}, "10.9.8.7", true},
        {{"::ffff:10.0.0.0/104"}, "11.9.8.7", false},
        // Several networks: any one of them.
        {{"10.0.0.0/8", "2001:db8::/32"}, "10.255.0.1", true},
        {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8::9", true},
        {{"10.0.0.0/8", "2001:db8::/32"}, "172.16.0.1", false},
    };
    for (const FilterCase& row : cases) {
        std::string error;
        const std::optional<ClientFilter> filter = ClientFilter::fromNetworks(row.networks, error);
        // Stops the whole test, since the filter is dereferenced below and an empty optional must
        // not be.
        ASSERT_TRUE(filter.has_value()) << error;
        const Peer peer(row.peer);
        EXPECT_EQ(filter->allows(peer.address(), peer.length), row.allowed)
            << "networks " << testing::PrintToString(row.networks) << ", peer " << row.peer;
    }
}

TEST(ClientFilterTest, RefusesEntriesThatAreNoNetworkNamingThem)
{
    // The prefix length has to be plain digits within the family's range, at most 32 or 128; a
    // sign, a blank, trailing letters or padding zeros are refused. The address must be complete
    // and numeric, so "10.0/8" and a host name fail as well.
    const char* entries[] = {
        "",
        "/24",
        "10.0.0.0/",
        "10.0.0.0/33",
        "10.0.0.0/-1",
        "10.0.0.0/+8",
        "10.0.0.0/8x",
        "10.0.0.0/08 ",
        "10.0/8",
        "10.0.0.256",
        "::/129",
        "host.example",
        "10.0.0.0/8/8",
        " 10.0.0.0/8",
        "10.0.0.0/0008",
    };
    for (const char* entry : entries) {
        std::string error;
        // The first entry is valid on purpose: one bad entry refuses the whole list and is not
        // just skipped.
        EXPECT_FALSE(ClientFilter::fromNetworks({"127.0.0.0/8", entry}, error).has_value())
            << "\"" << entry << "\"";
        // Looks for an opening quote followed by the entry exactly as written, blanks included.
        // For the empty entry this asks for no more than a quote.
        EXPECT_THAT(error, testing::HasSubstr(std::string("\"") + entry)) << entry;
    }
}

TEST(ClientFilterTest, RefusesPeersOfOtherFamiliesAndShortAddresses)
{
    // Lets in all of IPv4 and IPv6, so each refusal below must come from the form of the address
    // and not from its network. The lambda only gives the error text a place to live during the
    // call.
    const ClientFilter everyone = *[] {
        std::string error;
        return ClientFilter::fromNetworks({"0.0.0.0/0", "::/0"}, error);
    }();
    const Peer v4("10.0.0.1");
    EXPECT_TRUE(everyone.allows(v4.address(), v4.length));
    // One byte short of a full sockaddr_in: the length is checked even though the family is right.
    EXPECT_FALSE(everyone.allows(v4.address(), v4.length - 1));
    EXPECT_FALSE(everyone.allows(nullptr, 0));
    sockaddr unixPeer{};
    // The family is neither IPv4 nor IPv6, so even the two /0 networks do not cover it.
    unixPeer.sa_family = AF_UNIX;
    EXPECT_FALSE(everyone.allows(&unixPeer, sizeof unixPeer));
}

TEST(PeerTextTest, ShowsAddressAndPort)
{
    // A mapped address is shown as the IPv4 address it carries. A real IPv6 address gets brackets,
    // which keep its own colons apart from the one before the port.
    const std::pair<std::string, std::string> cases[] = {
        {"192.168.1.20", "192.168.1.20:53112"},
        {"::ffff:192.168.1.20", "192.168.1.20:53112"},
        {"fe80::1", "[fe80::1]:53112"},
        {"::1", "[::1]:53112"},
    };
    for (const auto& [address, shown] : cases) {
        // Peer stores the port in network byte order, so the expected 53112 also shows that
        // peerText() converts it back.
        const Peer peer(address, 53112);
        EXPECT_EQ(serve::peerText(peer.address(), peer.length), shown);
    }
}

struct NameCase {
    DeviceNameKind kind;
    std::string name;
    // A type wider than 32 bits, so that 4294967295 and the marker -1 can both be held and stay
    // distinct.
    long long number; // -1: reaches nothing
};

TEST(InstrumentCatalogTest, OnlyNamesOfServedNumbersReachAnInstrument)
{
    // The numbers have gaps, so a number cannot be mistaken for a position: 7 is the third entry.
    // The last is the largest a 32-bit unsigned holds, which lets the cases test the edge.
    const InstrumentCatalog catalog({{0, "USB0::0x1::0x2::A::INSTR"},
                                     {1, "ASRL/dev/ttyUSB0::INSTR"},
                                     {7, "USB0::0x1::0x2::B::INSTR"},
                                     {4294967295u, "USB0::0x1::0x2::C::INSTR"}});
    // Case is ignored for inst names but not for hislip names, and each number has one spelling
    // only, without sign, blank or leading zero. 18446744073709551616 is 2 to the 64th and would
    // wrap to 0, a served number, in 64-bit arithmetic. The name with an explicit length of 8
    // keeps its zero byte, so a comparison that stopped there would wrongly find hislip0.
    const NameCase cases[] = {
        {DeviceNameKind::Hislip, "hislip0", 0},
        {DeviceNameKind::Hislip, "hislip1", 1},
        {DeviceNameKind::Hislip, "hislip7", 7},
        {DeviceNameKind::Hislip, "hislip4294967295", 4294967295LL},
        {DeviceNameKind::Vxi11, "inst0", 0},
        {DeviceNameKind::Vxi11, "INST0", 0},
        {DeviceNameKind::Vxi11, "Inst7", 7},
        // Numbers not served, names not of this protocol, and names that only look alike.
        {DeviceNameKind::Hislip, "hislip2", -1},
        {DeviceNameKind::Hislip, "inst0", -1},
        {DeviceNameKind::Vxi11, "hislip0", -1},
        {DeviceNameKind::Hislip, "HISLIP0", -1},
        {DeviceNameKind::Hislip, "hislip", -1},
        {DeviceNameKind::Vxi11, "inst", -1},
        {DeviceNameKind::Hislip, "hislip01", -1},
        {DeviceNameKind::Vxi11, "inst00", -1},
        {DeviceNameKind::Vxi11, "inst-1", -1},
        {DeviceNameKind::Vxi11, "inst+1", -1},
        {DeviceNameKind::Vxi11, "inst 1", -1},
        {DeviceNameKind::Vxi11, "inst1 ", -1},
        {DeviceNameKind::Hislip, "hislip0x1", -1},
        {DeviceNameKind::Hislip, "hislip4294967296", -1}, // one past, not wrapped to 0
        {DeviceNameKind::Hislip, "hislip18446744073709551616", -1},
        {DeviceNameKind::Hislip, "hislip99999999999999999999999", -1},
        {DeviceNameKind::Vxi11, "", -1},
        {DeviceNameKind::Vxi11, "gpib0,1", -1},
        {DeviceNameKind::Vxi11, "../inst0", -1},
        {DeviceNameKind::Hislip, std::string("hislip0\0", 8), -1},
    };
    for (const NameCase& row : cases) {
        const serve::ServedInstrument* found = catalog.find(row.kind, row.name);
        // Rows marked -1 end here, so the conversion to unsigned below never sees a negative
        // number.
        if (row.number < 0) {
            EXPECT_EQ(found, nullptr) << row.name;
            continue;
        }
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found->number, static_cast<unsigned>(row.number)) << row.name;
    }
    // Checks that the entry found carries its own resource name and not only the right number.
    EXPECT_EQ(catalog.find(DeviceNameKind::Hislip, "hislip4294967295")->resourceName,
              "USB0::0x1::0x2::C::INSTR");
    // A catalog built without instruments finds nothing, not even number 0.
    EXPECT_EQ(InstrumentCatalog().find(DeviceNameKind::Vxi11, "inst0"), nullptr);
}

TEST(InstrumentCatalogTest, NamesEachNumberInEachProtocol)
{
    // The other direction of find(): these are the spellings that the lookup above accepts for
    // each protocol.
    EXPECT_EQ(InstrumentCatalog::deviceName(DeviceNameKind::Hislip, 0), "hislip0");
    EXPECT_EQ(InstrumentCatalog::deviceName(DeviceNameKind::Vxi11, 12), "inst12");
}

TEST(ServedLibraryTest, FindsEveryOperationOrSaysWhichAreMissing)
{
    std::string error;
    const auto simulated = serve::ServedLibrary::load(BENCHTALK_SIMULATED_LIBRARY, error);
    ASSERT_NE(simulated, nullptr) << error;
    EXPECT_EQ(simulated->fileName(), BENCHTALK_SIMULATED_LIBRARY);
    ViSession resourceManager = 0;
    // Calls through the loaded table once, to show that its pointers work and are not merely set.
    ASSERT_EQ(simulated->calls().viOpenDefaultRM(&resourceManager), VI_SUCCESS);
    EXPECT_NE(simulated->calls().viReadAsync, nullptr);
    EXPECT_EQ(simulated->calls().viClose(resourceManager), VI_SUCCESS);

    // Cleared before each further load, so that text from an earlier one cannot satisfy the
    // checks.
    error.clear();
    // Both absent operations must be named in the same message, so loading cannot stop at the
    // first one it misses, and an operation the library does have must not be listed.
    EXPECT_EQ(serve::ServedLibrary::load(BENCHTALK_PARTIAL_LIBRARY, error), nullptr);
    EXPECT_THAT(error, testing::HasSubstr("viVScanf"));
    EXPECT_THAT(error, testing::HasSubstr("viReadAsync"));
    EXPECT_THAT(error, testing::Not(testing::HasSubstr("viOpenDefaultRM")));

    error.clear();
    // A file that cannot be opened at all also gives a null result, with its path in the error
    // text.
    EXPECT_EQ(serve::ServedLibrary::load("/nonexistent/libvisa.so", error), nullptr);
    EXPECT_THAT(error, testing::HasSubstr("/nonexistent/libvisa.so"));
}

} // namespace
