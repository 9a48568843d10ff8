// The serial transport's parts that need no line: which tty a name means, the listing of the
// kernel's ttys (over a tree laid out as sysfs and /dev are), END on input and output, and
// which framings a UART can make.
#include "end_modes.h"
#include "line_settings.h"
#include "serial_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Port numbers in a name count from 1 while the kernel's ttyS names count from 0, so the node is
// the number less one: 12 gives ttyS11. A given path is returned as it stands, and the number
// beside it (0 in the last case) plays no part.
TEST(SerialNames, ANameLeadsToItsNode)
{
    EXPECT_EQ(asrl::deviceNodeOf({}, 1), "/dev/ttyS0");
    EXPECT_EQ(asrl::deviceNodeOf({}, 12), "/dev/ttyS11");
    EXPECT_EQ(asrl::deviceNodeOf({}, 0), ""); // ASRL0 names no port
    EXPECT_EQ(asrl::deviceNodeOf({"/dev/ttyUSB0"}, 0), "/dev/ttyUSB0");
}

// A tree of ttys as the kernel shows them.
class TtyTree : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the unique suffix over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/benchtalk-ttys-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "class");
        fs::create_directories(m_root / "dev" / "serial" / "by-id");
        fs::create_directories(m_root / "devices" / "adapter");
    }
    void TearDown() override { fs::remove_all(m_root); }

    // A tty in the class folder; with a device behind it, and a serial-core type if given.
    void tty(const std::string& name, bool device, int type = -1, bool node = true)
    {
        const fs::path entry = m_root / "class" / name;
        fs::create_directories(entry);
        if (device) {
            // Every tty made with a device points at the same adapter folder, so these tests tell
            // ttys apart by whether the link exists and not by what lies behind it.
            fs::create_directory_symlink(m_root / "devices" / "adapter", entry / "device");
        }
        // The default type of -1 writes no file at all, which differs from type 0: the file then
        // exists and says that no UART was found.
        if (type >= 0) {
            std::ofstream(entry / "type") << type << "\n";
        }
        if (node) {
            // The node is an ordinary file holding one NUL byte, not a character device, so the
            // listing has to work without opening it as a tty.
            std::ofstream(m_root / "dev" / name).put('\0');
        }
    }
    void byId(const std::string& link, const std::string& target)
    {
        // A relative target resolves from the folder of the link itself: two levels up from
        // dev/serial/by-id is dev, so "ttyUSB0" leads to dev/ttyUSB0.
        fs::create_symlink("../../" + target, m_root / "dev" / "serial" / "by-id" / link);
    }
    std::vector<std::string> listing() const
    {
        return asrl::listSerialResources({(m_root / "class").string(), (m_root / "dev").string()});
    }
    std::string dev(const std::string& rest) const { return (m_root / "dev" / rest).string(); }

    fs::path m_root;
};

// The expected order is part of the check. ttyS10 is created before ttyS0, and plain string order
// would put ASRL11 before ASRL1, since '1' sorts before ':', so ports must be ordered by number.
// Among the adapters, ttyACM0 comes before the by-id path although "serial" sorts before "ttyACM0"
// as text.
TEST_F(TtyTree, ListsTtysWithADeviceBehindThemNumberedPortsFirstAdaptersByStableName)
{
    tty("ttyS10", true, 4); // a UART found there: ASRL11
    tty("ttyS0", true, 4);  // ASRL1
    tty("ttyS1", true, 0);  // no UART found at that port
    tty("ttyUSB0", true);   // a USB-serial adapter, with a by-id name
    tty("ttyACM0", true);   // a CDC-ACM adapter without one
    tty("tty1", false);     // a virtual console
    tty("ptmx", false);
    tty("ttyUSB9", true, -1, false); // gone from /dev already
    byId("usb-Bench_Adapter_A50285BI-if00-port0", "ttyUSB0");
    EXPECT_EQ(listing(),
              (std::vector<std::string>{
                  "ASRL1::INSTR",
                  "ASRL11::INSTR",
                  "ASRL" + dev("ttyACM0") + "::INSTR",
                  "ASRL" + dev("serial/by-id/usb-Bench_Adapter_A50285BI-if00-port0") + "::INSTR",
              }));
}

TEST_F(TtyTree, NoTtyClassListsNothing)
{
    fs::remove_all(m_root / "class");
    EXPECT_TRUE(listing().empty());
}

// The mask is 1 shifted left by the data bits less one: 7 bits give 1 << 6, which is 0x40.
TEST(SerialEnds, TheLastBitIsTheTopDataBit)
{
    EXPECT_EQ(asrl::lastBitMask(8), 0x80);
    EXPECT_EQ(asrl::lastBitMask(7), 0x40);
    EXPECT_EQ(asrl::lastBitMask(5), 0x10);
}

struct InputEndRow {
    const char* what;
    asrl::InputEnd end;
    std::string bytes;
    // The zero-based index of the byte that ends the input, which is 2 for "ab\nc"; empty when
    // nothing in the bytes ends it, and the status is then not compared.
    std::optional<std::size_t> position;
    ViStatus status;
};

TEST(SerialEnds, InputEndsWhereTheModeSays)
{
    // Each end lists the mode, the term char, whether TERMCHAR_EN is on, and the last-bit mask.
    // With mask 0x40, 0x21 has the bit clear and 0x41 has it set, so the end is at index 1. The
    // byte 0x8A in the last row is both the term char and a byte with its top bit set, and plain
    // VI_SUCCESS shows that the last bit takes precedence.
    const InputEndRow rows[] = {
        {"term char as END", {VI_ASRL_END_TERMCHAR, '\n', false, 0x80}, "ab\nc", 2, VI_SUCCESS},
        {"term char, TERMCHAR_EN",
         {VI_ASRL_END_TERMCHAR, '\n', true, 0x80},
         "ab\nc",
         2,
         VI_SUCCESS_TERM_CHAR},
        {"no term char yet", {VI_ASRL_END_TERMCHAR, '\n', false, 0x80}, "abc", {}, VI_SUCCESS},
        {"END_NONE ignores it", {VI_ASRL_END_NONE, '\n', false, 0x80}, "a\nb", {}, VI_SUCCESS},
        {"END_NONE, TERMCHAR_EN",
         {VI_ASRL_END_NONE, '\n', true, 0x80},
         "a\nb",
         1,
         VI_SUCCESS_TERM_CHAR},
        {"last bit of 8", {VI_ASRL_END_LAST_BIT, '\n', false, 0x80}, "a\n\x81", 2, VI_SUCCESS},
        {"last bit of 7", {VI_ASRL_END_LAST_BIT, '\n', false, 0x40}, "\x21\x41", 1, VI_SUCCESS},
        {"last bit ignores the term char",
         {VI_ASRL_END_LAST_BIT, '\n', false, 0x80},
         "a\nb",
         {},
         VI_SUCCESS},
        {"last bit, TERMCHAR_EN, term char first",
         {VI_ASRL_END_LAST_BIT, '\n', true, 0x80},
         "a\n\x81",
         1,
         VI_SUCCESS_TERM_CHAR},
        {"last bit wins on its own byte",
         {VI_ASRL_END_LAST_BIT, '\x8A', true, 0x80},
         "a\x8A",
         1,
         VI_SUCCESS},
    };
    for (const InputEndRow& row : rows) {
        SCOPED_TRACE(row.what);
        const auto found = asrl::findInputEnd(row.bytes, row.end);
        // Both must agree on whether there is an end before either optional is dereferenced below.
        ASSERT_EQ(found.has_value(), row.position.has_value());
        if (found) {
            EXPECT_EQ(found->position, *row.position);
            EXPECT_EQ(found->status, row.status);
        }
    }
}

struct OutputRow {
    const char* what;
    std::uint16_t mode;
    bool end;
    std::uint8_t lastBit;
    std::string bytes;
    // Empty means the caller's bytes go out unchanged; a present but empty string is a different
    // result, expected for the last-bit mode with nothing to send.
    std::optional<std::string> shaped;
};

TEST(SerialEnds, OutputCarriesEndAsTheModeSays)
{
    // The last-bit mode clears the mask bit on every byte but the last and sets it there. With
    // 0x80, 0xC1 becomes 0x41 and 0x42 becomes 0xC2; with 0x40, 0x41 becomes 0x01 and 0x02 becomes
    // 0x42.
    const OutputRow rows[] = {
        {"none", VI_ASRL_END_NONE, true, 0x80, "AB", {}},
        {"term char", VI_ASRL_END_TERMCHAR, true, 0x80, "AB", "AB#"},
        {"term char, no END", VI_ASRL_END_TERMCHAR, false, 0x80, "AB", {}},
        {"last bit of 8", VI_ASRL_END_LAST_BIT, true, 0x80, "\xC1\x42", "\x41\xC2"},
        {"last bit of 7", VI_ASRL_END_LAST_BIT, true, 0x40, "\x41\x02", "\x01\x42"},
        {"last bit, nothing to send", VI_ASRL_END_LAST_BIT, true, 0x80, "", ""},
        {"break: the bytes as they are", VI_ASRL_END_BREAK, true, 0x80, "AB", {}},
    };
    for (const OutputRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(asrl::shapeOutput(row.bytes, row.mode, row.end, '#', row.lastBit), row.shaped);
    }
}

struct FramingRow {
    const char* what;
    asrl::LineSettings settings;
    bool modemLines;
    ViStatus status;
};

// Builds settings for one row; flow and baud default to values that are accepted, so a row that
// leaves them out is judged on its framing alone.
asrl::LineSettings with(std::uint16_t dataBits, std::uint16_t parity, std::uint16_t stopBits,
                        std::uint16_t flow = VI_ASRL_FLOW_NONE, std::uint32_t baud = 9600)
{
    asrl::LineSettings settings;
    settings.baud = baud;
    settings.dataBits = dataBits;
    settings.parity = parity;
    settings.stopBits = stopBits;
    settings.flow = flow;
    return settings;
}

TEST(SerialFraming, OnlyWhatAUartCanSendIsTaken)
{
    constexpr ViStatus kNo = VI_ERROR_NSUP_ATTR_STATE;
    // One and a half stop bits go with 5 data bits only, and two stop bits are refused there.
    // DTR/DSR and the unknown flow bit are tried with modem lines present, so their refusal cannot
    // come from missing lines as it does for RTS/CTS.
    const FramingRow rows[] = {
        {"8N1", with(8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE), false, VI_SUCCESS},
        {"7E2", with(7, VI_ASRL_PAR_EVEN, VI_ASRL_STOP_TWO), false, VI_SUCCESS},
        {"5 bits, 1.5 stop", with(5, VI_ASRL_PAR_MARK, VI_ASRL_STOP_ONE5), false, VI_SUCCESS},
        {"5 bits, 2 stop", with(5, VI_ASRL_PAR_NONE, VI_ASRL_STOP_TWO), false, kNo},
        {"8 bits, 1.5 stop", with(8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE5), false, kNo},
        {"space parity", with(8, VI_ASRL_PAR_SPACE, VI_ASRL_STOP_ONE), false, VI_SUCCESS},
        {"rate 0", with(8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, 0, 0), false, kNo},
        {"RTS/CTS with modem lines",
         with(8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, VI_ASRL_FLOW_RTS_CTS | VI_ASRL_FLOW_XON_XOFF),
         true, VI_SUCCESS},
        {"RTS/CTS without", with(8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, VI_ASRL_FLOW_RTS_CTS),
         false, kNo},
        {"DTR/DSR", with(8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, VI_ASRL_FLOW_DTR_DSR), true, kNo},
        {"an unknown flow bit", with(8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, 8), true, kNo},
    };
    for (const FramingRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(asrl::checkLineSettings(row.settings, row.modemLines), row.status);
    }
}

} // namespace
