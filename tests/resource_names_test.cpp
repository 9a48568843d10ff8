// The resource-name grammar of every bus the standard names: what a name parses to, which
// spellings mean one resource, aliases, names cut or changed at every byte, and which buses a
// search expression can concern.
#include "interface_words.h"
#include "resource_names.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A missing value becomes "-", so that it cannot pass for a zero: "GPIB0::12::INSTR" must give
// "secondary=-", while "GPIB::1::0" must give "secondary=0".
std::string optionalText(const auto& value)
{
    return value ? std::to_string(*value) : "-";
}

// The bus's fields in one line, so a row can say them.
std::string fieldsOf(const ResourceAddress& address)
{
    // std::visit needs a call operator for every alternative of the address, so a bus with a new
    // address type does not compile here until it gets its own text. The monostate's text is
    // empty, which is what the PXI rows and all rows that do not parse expect.
    struct Describe {
        std::string operator()(std::monostate) const { return ""; }
        std::string operator()(const TcpipAddress& a) const
        {
            // The enumerators' values index these arrays, so the words must stand in the order of
            // the enumerators. One added or moved there needs the same change here, or a row is
            // shown the wrong word or the read goes past the array.
            const char* kinds[] = {"ipv4", "ipv6", "name"};
            const char* protocols[] = {"vxi11", "hislip", "socket"};
            // Each field is printed even when it is empty or zero. A socket shows "device=
            // port=5025", and a VXI-11 name, which gives no port, shows "port=0". A HiSLIP name
            // without a port must show the default, 4880.
            return std::string("host=") + a.host + " " + kinds[static_cast<int>(a.hostKind)] + " " +
                   protocols[static_cast<int>(a.protocol)] + " device=" + a.lanDeviceName +
                   " port=" + std::to_string(a.port);
        }
        std::string operator()(const AsrlAddress& a) const { return "path=" + a.path; }
        std::string operator()(const GpibAddress& a) const
        {
            return "primary=" + optionalText(a.primary) + " secondary=" + optionalText(a.secondary);
        }
        std::string operator()(const VxiAddress& a) const
        {
            return "la=" + optionalText(a.logicalAddress);
        }
        std::string operator()(const UsbAddress& a) const
        {
            // The numbers come out in decimal however the name spells them: "0x00FF" in a name is
            // "product=255" in its row.
            return "vendor=" + std::to_string(a.vendorId) +
                   " product=" + std::to_string(a.productId) + " serial=" + a.serial +
                   " interface=" + optionalText(a.interfaceNumber);
        }
    };
    return std::visit(Describe{}, address);
}

// The status of a name that breaks the grammar. It is kept apart from VI_ERROR_RSRC_NFOUND, which
// the rows expect for text that has the form of an alias but stands for nothing.
constexpr ViStatus kInvalid = VI_ERROR_INV_RSRC_NAME;

// What one name must parse to. A name that does not parse still has all its fields compared, so
// its row holds zeros and empty strings: a failed parse must not leave behind a type, a board or
// half an address.
struct NameRow {
    const char* name;
    ViStatus status;
    // The interface type as a plain number: 1 for GPIB, 2 for VXI, 3 for GPIB-VXI, 4 for ASRL, 5
    // for PXI, 6 for TCPIP and 7 for USB, or 0 where the name does not parse.
    std::uint16_t type;
    std::uint16_t board;
    // In upper case whatever the name's own case, and INSTR when the name leaves it out:
    // "USB3::0x1::0x2::SN::1::raw" gives RAW, "ASRL2" gives INSTR.
    const char* resourceClass;
    const char* expanded;
    // Compared as a whole with the text of fieldsOf, so a change to the wording or spacing there
    // has to be made in these rows too.
    const char* fields;
};

// clang-format off
const NameRow kNames[] = {
    // TCPIP INSTR: VXI-11 by default (inst0), a VXI-11 GPIB gateway, HiSLIP with and without a port.
    {"TCPIP::1.2.3.4::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::1.2.3.4::inst0::INSTR", "host=1.2.3.4 ipv4 vxi11 device=inst0 port=0"},
    {"tcpip3::10.0.0.1", VI_SUCCESS, 6, 3, "INSTR", "TCPIP3::10.0.0.1::inst0::INSTR", "host=10.0.0.1 ipv4 vxi11 device=inst0 port=0"},
    {"TCPIP0::1.2.3.4::inst1::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::1.2.3.4::inst1::INSTR", "host=1.2.3.4 ipv4 vxi11 device=inst1 port=0"},
    {"TCPIP0::gw.lab::gpib0,5::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::gw.lab::gpib0,5::INSTR", "host=gw.lab name vxi11 device=gpib0,5 port=0"},
    {"TCPIP0::gw.lab::gpib0,5,3", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::gw.lab::gpib0,5,3::INSTR", "host=gw.lab name vxi11 device=gpib0,5,3 port=0"},
    {"TCPIP0::gw.lab::gpib0,31::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::gw.lab::gpib0,::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::scope-7.lab.example::hislip0::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::scope-7.lab.example::hislip0::INSTR", "host=scope-7.lab.example name hislip device=hislip0 port=4880"},
    {"TCPIP::scope::HISLIP2,5000", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::scope::HISLIP2,5000::INSTR", "host=scope name hislip device=HISLIP2 port=5000"},
    {"TCPIP::scope::hislip0,65536::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::scope::hislip0,::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::scope::hislip::INSTR", kInvalid, 0, 0, "", "", ""},
    // A gateway's USB device name holds "::" in its brackets.
    {"TCPIP::gw::usb0[2391::1031::SN7::0]::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::gw::usb0[2391::1031::SN7::0]::INSTR", "host=gw name vxi11 device=usb0[2391::1031::SN7::0] port=0"},
    // IPv6 literals in brackets, with a zone too.
    {"TCPIP0::[fe80::1]::hislip0::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::[fe80::1]::hislip0::INSTR", "host=fe80::1 ipv6 hislip device=hislip0 port=4880"},
    {"TCPIP::[::1]::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::[::1]::inst0::INSTR", "host=::1 ipv6 vxi11 device=inst0 port=0"},
    {"TCPIP::[fe80::1%eth0]::5025::SOCKET", VI_SUCCESS, 6, 0, "SOCKET", "TCPIP0::[fe80::1%eth0]::5025::SOCKET", "host=fe80::1%eth0 ipv6 socket device= port=5025"},
    {"TCPIP::[2001:db8:0:0:0:0:2:1]", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::[2001:db8:0:0:0:0:2:1]::inst0::INSTR", "host=2001:db8:0:0:0:0:2:1 ipv6 vxi11 device=inst0 port=0"},
    {"TCPIP::[::ffff:10.1.2.3]::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::[::ffff:10.1.2.3]::inst0::INSTR", "host=::ffff:10.1.2.3 ipv6 vxi11 device=inst0 port=0"},
    {"TCPIP::fe80::1::5025::SOCKET", kInvalid, 0, 0, "", "", ""},         // no brackets
    {"TCPIP::[fe80::1::INSTR", kInvalid, 0, 0, "", "", ""},               // unbalanced
    {"TCPIP::fe80::1]::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::[]::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::[1::2::3]::INSTR", kInvalid, 0, 0, "", "", ""},              // two "::"
    {"TCPIP::[1:2:3:4:5:6:7:8:9]::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::[12345::1]::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::[fe80::1%]::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::[fe80::1]x::INSTR", kInvalid, 0, 0, "", "", ""},
    // IPv4 and host names.
    {"TCPIP::1.2.3.256::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::1.2.3::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::192.168.001.010::INSTR", kInvalid, 0, 0, "", "", ""},        // octal to some
    {"TCPIP::dso_1::INSTR", VI_SUCCESS, 6, 0, "INSTR", "TCPIP0::dso_1::inst0::INSTR", "host=dso_1 name vxi11 device=inst0 port=0"},
    {"TCPIP::host!1::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::-scope::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP::scope..lab::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::1.2.3.4::inst0::extra::INSTR", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0", kInvalid, 0, 0, "", "", ""},
    // TCPIP SOCKET: a decimal port of 16 bits.
    {"TCPIP0::1.2.3.4::0::SOCKET", VI_SUCCESS, 6, 0, "SOCKET", "TCPIP0::1.2.3.4::0::SOCKET", "host=1.2.3.4 ipv4 socket device= port=0"},
    {"tcpip::1.2.3.4::65535::socket", VI_SUCCESS, 6, 0, "SOCKET", "TCPIP0::1.2.3.4::65535::SOCKET", "host=1.2.3.4 ipv4 socket device= port=65535"},
    {"TCPIP0::1.2.3.4::65536::SOCKET", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::1.2.3.4::http::SOCKET", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::1.2.3.4::-1::SOCKET", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::1.2.3.4::0x10::SOCKET", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::1.2.3.4::SOCKET", kInvalid, 0, 0, "", "", ""},
    {"TCPIP0::SERVANT", VI_SUCCESS, 6, 0, "SERVANT", "TCPIP0::SERVANT", "host= name vxi11 device= port=0"},
    // ASRL by number and by the node's path, whose case is kept.
    {"ASRL1::INSTR", VI_SUCCESS, 4, 1, "INSTR", "ASRL1::INSTR", "path="},
    {"asrl::instr", VI_SUCCESS, 4, 0, "INSTR", "ASRL0::INSTR", "path="},
    {"ASRL2", VI_SUCCESS, 4, 2, "INSTR", "ASRL2::INSTR", "path="},
    {"ASRL/dev/ttyUSB0::INSTR", VI_SUCCESS, 4, 0, "INSTR", "ASRL/dev/ttyUSB0::INSTR", "path=/dev/ttyUSB0"},
    {"asrl/dev/serial/by-id/usb-Bench_Adapter_A50285BI-if00-port0", VI_SUCCESS, 4, 0, "INSTR", "ASRL/dev/serial/by-id/usb-Bench_Adapter_A50285BI-if00-port0::INSTR", "path=/dev/serial/by-id/usb-Bench_Adapter_A50285BI-if00-port0"},
    {"ASRL/::INSTR", kInvalid, 0, 0, "", "", ""},
    {"ASRL1::5::INSTR", kInvalid, 0, 0, "", "", ""},
    {"ASRL1::SOCKET", kInvalid, 0, 0, "", "", ""},
    // GPIB: primary and secondary 0 to 30; INTFC and SERVANT.
    {"GPIB0::12::INSTR", VI_SUCCESS, 1, 0, "INSTR", "GPIB0::12::INSTR", "primary=12 secondary=-"},
    {"GPIB::1::0", VI_SUCCESS, 1, 0, "INSTR", "GPIB0::1::0::INSTR", "primary=1 secondary=0"},
    {"gpib2::30::30::instr", VI_SUCCESS, 1, 2, "INSTR", "GPIB2::30::30::INSTR", "primary=30 secondary=30"},
    {"GPIB0::31::INSTR", kInvalid, 0, 0, "", "", ""},
    {"GPIB0::1::96::INSTR", kInvalid, 0, 0, "", "", ""},
    {"GPIB0::1::2::3::INSTR", kInvalid, 0, 0, "", "", ""},
    {"GPIB0::INSTR", kInvalid, 0, 0, "", "", ""},
    {"GPIB2::INTFC", VI_SUCCESS, 1, 2, "INTFC", "GPIB2::INTFC", "primary=- secondary=-"},
    {"GPIB1::SERVANT", VI_SUCCESS, 1, 1, "SERVANT", "GPIB1::SERVANT", "primary=- secondary=-"},
    {"GPIB0::5::INTFC", kInvalid, 0, 0, "", "", ""},
    // VXI and GPIB-VXI: logical address 0 to 255; MEMACC, BACKPLANE, SERVANT (VXI only).
    {"VXI0::1::INSTR", VI_SUCCESS, 2, 0, "INSTR", "VXI0::1::INSTR", "la=1"},
    {"vxi::255", VI_SUCCESS, 2, 0, "INSTR", "VXI0::255::INSTR", "la=255"},
    {"VXI0::256::INSTR", kInvalid, 0, 0, "", "", ""},
    {"VXI::MEMACC", VI_SUCCESS, 2, 0, "MEMACC", "VXI0::MEMACC", "la=-"},
    {"VXI::1::BACKPLANE", VI_SUCCESS, 2, 0, "BACKPLANE", "VXI0::1::BACKPLANE", "la=1"},
    {"VXI0::SERVANT", VI_SUCCESS, 2, 0, "SERVANT", "VXI0::SERVANT", "la=-"},
    {"GPIB-VXI::9::INSTR", VI_SUCCESS, 3, 0, "INSTR", "GPIB-VXI0::9::INSTR", "la=9"},
    {"gpib-vxi1::MEMACC", VI_SUCCESS, 3, 1, "MEMACC", "GPIB-VXI1::MEMACC", "la=-"},
    {"GPIB-VXI2::BACKPLANE", VI_SUCCESS, 3, 2, "BACKPLANE", "GPIB-VXI2::BACKPLANE", "la=-"},
    {"GPIB-VXI0::SERVANT", kInvalid, 0, 0, "", "", ""},
    {"VXI0::1::2::INSTR", kInvalid, 0, 0, "", "", ""},
    // PXI by its shape only.
    {"PXI0::3-18.2::INSTR", VI_SUCCESS, 5, 0, "INSTR", "PXI0::3-18.2::INSTR", ""},
    {"PXI0::CHASSIS1::SLOT4::INSTR", VI_SUCCESS, 5, 0, "INSTR", "PXI0::CHASSIS1::SLOT4::INSTR", ""},
    {"PXI0::MEMACC", VI_SUCCESS, 5, 0, "MEMACC", "PXI0::MEMACC", ""},
    {"PXI0::1::BACKPLANE", VI_SUCCESS, 5, 0, "BACKPLANE", "PXI0::1::BACKPLANE", ""},
    {"PXI0::SOCKET", kInvalid, 0, 0, "", "", ""},
    // USB as before.
    {"USB0::0x1::0x2::SN::INSTR", VI_SUCCESS, 7, 0, "INSTR", "USB0::0x1::0x2::SN::INSTR", "vendor=1 product=2 serial=SN interface=-"},
    {"USB3::0x1::0x2::SN::1::raw", VI_SUCCESS, 7, 3, "RAW", "USB3::0x1::0x2::SN::1::RAW", "vendor=1 product=2 serial=SN interface=1"},
    {"usb::23130::0x00FF::sn-1::0", VI_SUCCESS, 7, 0, "INSTR", "USB0::23130::0x00FF::sn-1::0::INSTR", "vendor=23130 product=255 serial=sn-1 interface=0"},
    // Blanks, empty parts and words no one knows.
    {"", kInvalid, 0, 0, "", "", ""},
    {"::INSTR", kInvalid, 0, 0, "", "", ""},
    {"GPIB0::::12::INSTR", kInvalid, 0, 0, "", "", ""},
    {"GPIB0::12::", kInvalid, 0, 0, "", "", ""},
    {"GPIB0:: 12::INSTR", kInvalid, 0, 0, "", "", ""},
    {"ASRL1::INSTR ", kInvalid, 0, 0, "", "", ""},
    {"GPIB70000::1::INSTR", kInvalid, 0, 0, "", "", ""},
    // Aliases: no "::" and no interface word; none is configured.
    {"MyScope", VI_ERROR_RSRC_NFOUND, 0, 0, "", "", ""},
    {"COM3", VI_ERROR_RSRC_NFOUND, 0, 0, "", "", ""},
    {"bench_dmm-2.left", VI_ERROR_RSRC_NFOUND, 0, 0, "", "", ""},
    {"My Scope", kInvalid, 0, 0, "", "", ""},
    {"2ndScope", kInvalid, 0, 0, "", "", ""},
    {"Scope!", kInvalid, 0, 0, "", "", ""},
};
// clang-format on

TEST(ResourceNameGrammar, EveryBusParsesToItsTypeBoardClassExpandedNameAndFields)
{
    for (const NameRow& row : kNames) {
        // All rows fail on the same lines below, so the trace is what tells which name was at
        // fault.
        SCOPED_TRACE(row.name);
        const ParsedResourceName parsed = parseResourceName(row.name);
        EXPECT_EQ(parsed.status, row.status);
        EXPECT_EQ(parsed.interfaceType, row.type);
        EXPECT_EQ(parsed.board, row.board);
        EXPECT_EQ(parsed.resourceClass, row.resourceClass);
        EXPECT_EQ(parsed.expanded, row.expanded);
        EXPECT_EQ(fieldsOf(parsed.address), row.fields);
        // No alias table is passed in, so no row may report an alias, not even those that have the
        // form of one.
        EXPECT_EQ(parsed.alias, "");
        // viOpen goes on with what parses, stops at what does not (an alias: not found).
        EXPECT_EQ(checkResourceName(row.name), row.status);
        // Without a table to resolve it, an alias such as "MyScope" does not count as a resource
        // name, though its form is allowed.
        EXPECT_EQ(isResourceName(row.name), row.status == VI_SUCCESS);
    }
    // A word no standard names, with the shape of a name, is left to a bus that may know it.
    EXPECT_EQ(parseResourceName("TEST0::1::INSTR").status, kInvalid);
    // The two functions differ on purpose here: parsing needs a known interface word, the check
    // only a sound shape. The shape still matters, as the unclosed bracket in the next line shows.
    EXPECT_EQ(checkResourceName("TEST0::1::INSTR"), VI_SUCCESS);
    EXPECT_EQ(checkResourceName("TEST0::[1::INSTR"), kInvalid);
}

// A pair of names, one as a caller may write it and one as a list may hold it, with whether they
// must count as one resource.
struct SameRow {
    const char* given;
    const char* listed;
    bool same;
};

TEST(ResourceNameGrammar, SpellingsOfOneResourceShareOneCanonicalName)
{
    // The true rows differ in spelling only: letter case, a left-out board, device or class, a
    // default port, leading zeros or the base of a number. The false rows differ in something that
    // selects another resource. Defaults are not alike on each bus: USB interface 0 equals no
    // interface number, but GPIB secondary address 0 is not the same as none.
    const SameRow rows[] = {
        {"TCPIP::1.2.3.4::INSTR", "TCPIP0::1.2.3.4::inst0::INSTR", true},
        {"tcpip0::Scope.Lab::INST0", "TCPIP0::scope.lab::inst0::INSTR", true},
        {"TCPIP0::1.2.3.4::inst1::INSTR", "TCPIP0::1.2.3.4::INSTR", false},
        {"TCPIP1::1.2.3.4::INSTR", "TCPIP0::1.2.3.4::INSTR", false},
        {"TCPIP::scope::hislip0", "TCPIP0::scope::hislip0,4880::INSTR", true},
        {"TCPIP::scope::hislip0,4881", "TCPIP0::scope::hislip0::INSTR", false},
        {"TCPIP::scope::hislip0", "TCPIP0::scope::inst0::INSTR", false},
        {"TCPIP::[FE80::1]::INSTR", "TCPIP0::[fe80::1]::inst0::INSTR", true},
        {"TCPIP::1.2.3.4::05025::SOCKET", "TCPIP0::1.2.3.4::5025::SOCKET", true},
        {"TCPIP::1.2.3.4::5025::SOCKET", "TCPIP0::1.2.3.4::5026::SOCKET", false},
        {"TCPIP::1.2.3.4::5025::SOCKET", "TCPIP0::1.2.3.4::INSTR", false},
        {"ASRL::INSTR", "ASRL0::INSTR", true},
        {"asrl1", "ASRL1::INSTR", true},
        {"asrl/dev/ttyUSB0", "ASRL/dev/ttyUSB0::INSTR", true},
        {"ASRL/dev/ttyusb0::INSTR", "ASRL/dev/ttyUSB0::INSTR", false}, // the node's case counts
        {"ASRL/dev/ttyUSB0::INSTR", "ASRL0::INSTR", false},
        {"GPIB::05", "GPIB0::5::INSTR", true},
        {"GPIB0::5::0::INSTR", "GPIB0::5::INSTR", false}, // secondary 0 is not none
        {"GPIB-VXI::9", "GPIB-VXI0::9::INSTR", true},
        {"GPIB-VXI0::9::INSTR", "VXI0::9::INSTR", false},
        {"VXI::BACKPLANE", "VXI0::0::BACKPLANE", false}, // the default mainframe, not LA 0
        {"USB::0x5a5a::0x00ff::SN1", "USB0::0x5A5A::0x00FF::SN1::INSTR", true},
        {"USB0::23130::255::SN1::0::INSTR", "USB0::0x5A5A::0x00FF::SN1::INSTR", true},
        {"USB0::0x5A5A::0x00FF::SN1::1::INSTR", "USB0::0x5A5A::0x00FF::SN1::INSTR", false},
        {"TEST::1", "test0::1::INSTR", true}, // a word no standard names: compared as text
    };
    for (const SameRow& row : rows) {
        SCOPED_TRACE(std::string(row.given) + " / " + row.listed);
        // On failure both canonical names are printed, which shows the part that made them differ
        // or agree.
        EXPECT_EQ(sameResource(row.given, row.listed), row.same)
            << canonicalResourceName(row.given) << " / " << canonicalResourceName(row.listed);
    }
    // The interface word is raised to upper case and the class added, but the path stays as
    // written, because device paths on Linux are case-sensitive.
    EXPECT_EQ(canonicalResourceName("asrl/dev/ttyUSB0"), "ASRL/dev/ttyUSB0::INSTR");
    // Outside a device path the canonical name is all upper case, the IPv6 zone included. The
    // default port 4880 is dropped, which is how "hislip0" and "hislip0,4880" come to share one
    // name.
    EXPECT_EQ(canonicalResourceName("tcpip::[fe80::1%eth0]::hislip0,4880"),
              "TCPIP0::[FE80::1%ETH0]::HISLIP0::INSTR");
    // USB numbers become upper-case hexadecimal with four digits, so 23130 turns into 0x5A5A and 1
    // into 0x0001. Interface 0 is left out.
    EXPECT_EQ(canonicalResourceName("usb::23130::1::sn::0"), "USB0::0x5A5A::0x0001::SN::INSTR");
}

// What the configuration will fill: an alias table of its own.
class TableAliases final : public ResourceAliases {
  public:
    // From alias to configured name. The transparent std::less<> lets find() take a string_view,
    // which does not convert to the std::string key by itself. Keys are compared exactly, so
    // letter case counts.
    std::map<std::string, std::string, std::less<>> names;

    // A single lookup that does not follow its own result: "Loop" gives back "MyScope", and it is
    // left to the parser to refuse an alias as the answer.
    std::optional<std::string> resolve(std::string_view alias) const override
    {
        const auto found = names.find(alias);
        return found == names.end() ? std::nullopt : std::optional(found->second);
    }
    // Only the table's side is made canonical here, so the caller must pass a name that already
    // is. When two aliases mean one resource, the first in the map's key order is returned; when
    // none does, the result is empty.
    std::string aliasOf(std::string_view canonicalName) const override
    {
        for (const auto& [alias, name] : names) {
            if (canonicalResourceName(name) == canonicalName) {
                return alias;
            }
        }
        return {};
    }
};

TEST(ResourceNameGrammar, AnAliasStandsForTheNameItsTableGives)
{
    TableAliases aliases;
    // One alias of a proper name, one that leads to another alias, and one whose name is invalid
    // because port 70000 is above 65535.
    aliases.names = {{"MyScope", "TCPIP::10.0.0.5::hislip0"},
                     {"Loop", "MyScope"},
                     {"Broken", "TCPIP::10.0.0.5::70000::SOCKET"}};
    const ParsedResourceName scope = parseResourceName("MyScope", aliases);
    EXPECT_EQ(scope.status, VI_SUCCESS);
    EXPECT_EQ(scope.interfaceType, kInterfaceTcpip);
    // The expanded name is that of the configured resource, not the alias; the alias itself is
    // reported in its own field.
    EXPECT_EQ(scope.expanded, "TCPIP0::10.0.0.5::hislip0::INSTR");
    EXPECT_EQ(scope.alias, "MyScope");
    EXPECT_EQ(fieldsOf(scope.address), "host=10.0.0.5 ipv4 hislip device=hislip0 port=4880");
    EXPECT_EQ(checkResourceName("MyScope", aliases), VI_SUCCESS);
    // The name an alias is configured for tells of it, in any spelling.
    EXPECT_EQ(parseResourceName("tcpip0::10.0.0.5::HISLIP0,4880::INSTR", aliases).alias, "MyScope");
    // Only the last part of the address differs from the configured name, which is enough for no
    // alias to be reported.
    EXPECT_EQ(parseResourceName("TCPIP0::10.0.0.6::hislip0", aliases).alias, "");
    // An alias of an alias, or of no name, is no name; one not in the table is not found.
    EXPECT_EQ(parseResourceName("Loop", aliases).status, kInvalid);
    EXPECT_EQ(parseResourceName("Broken", aliases).status, kInvalid);
    // Interface words may be written in any case, but an alias may not: "myscope" is not a key of
    // the table. It still has the form of an alias, hence not found and not invalid.
    EXPECT_EQ(parseResourceName("myscope", aliases).status, VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(checkResourceName("Other", aliases), VI_ERROR_RSRC_NFOUND);
}

// Every row cut at every length, and with each byte changed to one of the characters the
// grammar turns on, in a buffer of exactly its size: under AddressSanitizer a read past the
// view's end is a failure. Whatever parses must be a name whose expanded form means it.
TEST(ResourceNameGrammar, NamesCutOrChangedAtAnyByteAreReadWithinThemAndStayConsistent)
{
    // Separators, brackets, the zone sign, the comma before a port or gateway address, path and
    // name characters, the digits and letters of a hexadecimal prefix, and blanks. Putting one in
    // the middle of a name moves or breaks the limits between its parts.
    constexpr std::string_view kTurns = ":[]%,./-0x \t";
    const auto check = [](const std::string& text) {
        // A std::string keeps a null byte after its text, so reading one byte too far would go
        // unnoticed there. This array has no such byte. For empty text it is an array of no bytes,
        // where any read is already too far.
        const auto exact = std::make_unique<char[]>(text.size());
        std::copy(text.begin(), text.end(), exact.get());
        const std::string_view name(exact.get(), text.size());
        const ParsedResourceName parsed = parseResourceName(name);
        // Called before the status is known, so that text which does not parse goes through this
        // function as well.
        const std::string canonical = canonicalResourceName(name);
        // The second condition covers names with an interface word that is not known:
        // "TEST0::1::INSTR" does not parse but passes the check, and must count as a resource
        // name.
        EXPECT_EQ(isResourceName(name),
                  parsed.status == VI_SUCCESS || checkResourceName(name) == VI_SUCCESS)
            << text;
        if (parsed.status == VI_SUCCESS) {
            const ParsedResourceName again = parseResourceName(parsed.expanded);
            EXPECT_EQ(again.status, VI_SUCCESS) << text << " -> " << parsed.expanded;
            EXPECT_EQ(again.expanded, parsed.expanded) << text;
            EXPECT_EQ(again.interfaceType, parsed.interfaceType) << text;
            EXPECT_EQ(again.board, parsed.board) << text;
            EXPECT_EQ(canonicalResourceName(parsed.expanded), canonical) << text;
            EXPECT_TRUE(sameResource(name, parsed.expanded)) << text;
        }
    };
    for (const NameRow& row : kNames) {
        const std::string name = row.name;
        // From the empty text to the whole name, both included, so the 16 characters of
        // "GPIB0::12::INSTR" give 17 cuts. Some cuts are good names of their own, such as
        // "GPIB0::12" or "GPIB0::1", so each is held against its own expanded form and not against
        // the row.
        for (std::size_t length = 0; length <= name.size(); ++length) {
            check(name.substr(0, length));
        }
        for (std::size_t at = 0; at < name.size(); ++at) {
            for (const char turn : kTurns) {
                // Starts from the whole name each time, so that just one byte differs. Where the
                // byte already is that character, the name is simply checked unchanged.
                std::string changed = name;
                changed[at] = turn;
                check(changed);
            }
        }
    }
}

} // namespace

// Which transports a search asks: those whose names can begin with the expression's literal
// start.
TEST(SearchExpressions, AskTheInterfacesWhoseNamesTheirLiteralStartCanBegin)
{
    // Pairs of a search expression and an interface, with whether that interface has to be asked.
    // The cases turn on how far the literal start reaches: "?*" has none and rules nobody out,
    // "U?*" stops inside the word USB, and "USBX?*" goes on in a way that no USB name does.
    const struct {
        const char* expression;
        ViUInt16 interfaceType;
        bool asked;
    } rows[] = {
        {"?*", VI_INTF_USB, true},
        {"U?*", VI_INTF_USB, true},
        {"usb?*", VI_INTF_USB, true},
        {"USB0::0x1234::?*", VI_INTF_USB, true},
        {"USB::?*", VI_INTF_USB, true},
        {"USB?*", VI_INTF_TCPIP, false},
        {"USBX?*", VI_INTF_USB, false},
        {"TCPIP?*", VI_INTF_TCPIP, true},
        {"TCPIP0::192.168.*", VI_INTF_TCPIP, true},
        {"ASRL?*", VI_INTF_ASRL, true},
        {"ASRL/dev/ttyUSB*", VI_INTF_ASRL, true}, // a device's path
        {"ASRL/dev/ttyUSB*", VI_INTF_USB, false},
        {"GPIB?*", VI_INTF_GPIB, true},
        {"GPIB-VXI?*", VI_INTF_GPIB, false}, // another interface that starts alike
        {"GPIB-VXI?*", VI_INTF_GPIB_VXI, true},
        {"GPIB?*", VI_INTF_GPIB_VXI, true},
        {"TEST0::?*", 0xBEEF, true}, // a type with no word may begin with anything
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expression);
        // The expression is first reduced to its literal start, then compared with the interface's
        // word without regard to case. "GPIB?*" leaves "GPIB", which begins GPIB and GPIB-VXI
        // names alike, so both are asked; "GPIB-VXI?*" leaves a start that only the second can
        // have.
        EXPECT_EQ(interfaceMayStart(row.interfaceType, literalPrefix(row.expression)), row.asked);
    }
}
