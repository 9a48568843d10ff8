// The resource name each announced service means, and the one list a LAN search makes of what
// it was configured with and what each way found.
#include "lan_discovery.h"
#include "mdns_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tcpip::instrumentServiceTypes;
using tcpip::MdnsService;
using tcpip::resourceNameOf;

// A table of announced services, each with the name it must give. The service fields stand in the
// order type, address, port and the TXT record's device entry. The host part of each name is the
// announced address; the port shows in it when it differs from HiSLIP's usual 4880 (4881 gives
// "hislip0,4881") or when the service is a raw socket.
TEST(MdnsServiceNames, EachInstrumentServiceAsTheNameItIsOpenedBy)
{
    const struct {
        MdnsService service;
        const char* name; // nullptr: none
    } rows[] = {
        {{"_vxi-11._tcp", "192.168.1.20", 111, ""}, "TCPIP0::192.168.1.20::inst0::INSTR"},
        {{"_lxi._tcp", "192.168.1.20", 80, ""}, "TCPIP0::192.168.1.20::inst0::INSTR"},
        {{"_hislip._tcp", "192.168.1.20", 4880, ""}, "TCPIP0::192.168.1.20::hislip0::INSTR"},
        {{"_hislip._tcp", "192.168.1.20", 4881, ""}, "TCPIP0::192.168.1.20::hislip0,4881::INSTR"},
        {{"_hislip._tcp", "192.168.1.20", 0, ""}, "TCPIP0::192.168.1.20::hislip0::INSTR"},
        {{"_scpi-raw._tcp", "192.168.1.20", 5025, ""}, "TCPIP0::192.168.1.20::5025::SOCKET"},
        {{"_scpi-raw._tcp", "192.168.1.20", 0, ""}, nullptr},
        {{"_http._tcp", "192.168.1.20", 80, ""}, nullptr},
        {{"_vxi-11._tcp", "", 111, ""}, nullptr},
        // A server of several instruments names each in the TXT record's "device" entry;
        // anything but letters and digits could reach past the device name, and is not taken.
        {{"_hislip._tcp", "10.0.0.5", 4880, "hislip3"}, "TCPIP0::10.0.0.5::hislip3::INSTR"},
        {{"_hislip._tcp", "10.0.0.5", 4990, "hislip3"}, "TCPIP0::10.0.0.5::hislip3,4990::INSTR"},
        {{"_vxi-11._tcp", "10.0.0.5", 111, "inst12"}, "TCPIP0::10.0.0.5::inst12::INSTR"},
        {{"_vxi-11._tcp", "10.0.0.5", 111, "inst1::INSTR"}, "TCPIP0::10.0.0.5::inst0::INSTR"},
        {{"_hislip._tcp", "10.0.0.5", 4880, "hislip1,99"}, "TCPIP0::10.0.0.5::hislip0::INSTR"},
        {{"_hislip._tcp", "10.0.0.5", 4880, std::string(33, 'a')},
         "TCPIP0::10.0.0.5::hislip0::INSTR"},
        {{"_scpi-raw._tcp", "10.0.0.5", 5025, "inst3"}, "TCPIP0::10.0.0.5::5025::SOCKET"},
    };
    // Rows share no state, so one can be added or moved freely.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service.type + " " + row.service.address + " " +
                     std::to_string(row.service.port));
        const std::optional<std::string> name = resourceNameOf(row.service);
        if (row.name == nullptr) {
            // The text after << is evaluated when the expectation fails, and then the optional
            // does hold a name, so reading it there is valid.
            EXPECT_FALSE(name.has_value()) << *name;
        } else {
            EXPECT_EQ(name.value_or("(none)"), row.name);
        }
    }
    // The four types a search asks for.
    EXPECT_EQ(instrumentServiceTypes(), (std::vector<std::string>{"_vxi-11._tcp", "_hislip._tcp",
                                                                  "_scpi-raw._tcp", "_lxi._tcp"}));
}

TEST(LanResourceList, ConfiguredFirstThenFoundByAddressEachOnce)
{
    const struct {
        const char* what;
        std::vector<std::string> configured;
        std::vector<std::string> found;
        std::vector<std::string> listed;
    } rows[] = {
        {"nothing", {}, {}, {}},
        {"found ones by address, numerically",
         {},
         {"TCPIP0::10.0.0.10::inst0::INSTR", "TCPIP0::scope.lab::inst0::INSTR",
          "TCPIP0::10.0.0.9::5025::SOCKET", "TCPIP0::10.0.0.9::inst0::INSTR"},
         {"TCPIP0::10.0.0.9::5025::SOCKET", "TCPIP0::10.0.0.9::inst0::INSTR",
          "TCPIP0::10.0.0.10::inst0::INSTR", "TCPIP0::scope.lab::inst0::INSTR"}},
        {"found twice (broadcast and mDNS): once",
         {},
         {"TCPIP0::10.0.0.9::inst0::INSTR", "TCPIP0::10.0.0.9::inst0::INSTR"},
         {"TCPIP0::10.0.0.9::inst0::INSTR"}},
        {"configured first, in their order, and as spelled there",
         {"TCPIP0::10.0.0.20::hislip0::INSTR", "tcpip::10.0.0.3"},
         {"TCPIP0::10.0.0.3::inst0::INSTR", "TCPIP0::10.0.0.20::hislip0,4880::INSTR",
          "TCPIP0::10.0.0.4::inst0::INSTR"},
         {"TCPIP0::10.0.0.20::hislip0::INSTR", "tcpip::10.0.0.3",
          "TCPIP0::10.0.0.4::inst0::INSTR"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(tcpip::mergeLanResources(row.configured, row.found), row.listed);
        // Whatever order the ways answered in, the same list.
        std::vector<std::string> reversed(row.found.rbegin(), row.found.rend());
        // The found names alone are reversed, because the order of the configured ones is part of
        // the expected result.
        EXPECT_EQ(tcpip::mergeLanResources(row.configured, reversed), row.listed);
    }
}

} // namespace
