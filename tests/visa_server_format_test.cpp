// The VISA core's formats for viVPrintf and viVScanf, the bound on what a read stores, and
// resource names and search expressions: what both server libraries answer.
#include "read_format.h"
#include "resource_names.h"
#include "write_format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// Turns a plain argument list into the va_list pointer that formatWrite takes. The result is held
// in a variable so that va_end runs before returning.
FormattedWrite writeWith(ViConstString format, ...)
{
    va_list args;
    va_start(args, format);
    FormattedWrite result = formatWrite(format, &args);
    va_end(args);
    return result;
}

// The result keeps the caller's own count and buffer pointers, so both must outlive it when it is
// passed on to storeRead.
ReadTarget readWith(ViConstString format, ...)
{
    va_list args;
    va_start(args, format);
    ReadTarget result = takeReadTarget(format, &args);
    va_end(args);
    return result;
}

struct WriteCase {
    const char* format;
    // A null pointer serves both for formats that take no argument and for a %s given a null
    // string, which is refused.
    const char* argument;
    ViStatus status;
    // A std::string rather than a C string, because an expected message may contain a NUL.
    std::string bytes;
    bool endOfMessage;
};

TEST(WriteFormat, ExpandsStringsAndPercentAndEndsTheMessageOnAFinalLineFeed)
{
    // The end of message comes from the format alone: "%s\n" sets it, while "%s" with "VOLT 1\n"
    // sends the same kind of line feed without it. In the octal row, \101 is 65, the letter A, and
    // \0 is a NUL, giving the four bytes A, A, NUL, B. The length 4 is spelled out because the
    // string would otherwise stop at the NUL.
    const WriteCase cases[] = {
        {"%s\n", "*RST", VI_SUCCESS, "*RST\n", true},
        {"*IDN?\n", nullptr, VI_SUCCESS, "*IDN?\n", true},
        {"%s\n", "50%s \\n", VI_SUCCESS, "50%s \\n\n", true},
        {"%s\n", "100% \\n \"x\"", VI_SUCCESS, "100% \\n \"x\"\n", true}, // never in an argument
        {"%s", "VOLT 1\n", VI_SUCCESS, "VOLT 1\n", false},
        {"DUTY 100%%", nullptr, VI_SUCCESS, "DUTY 100%", false},
        {"", nullptr, VI_SUCCESS, "", false},
        {"%d\n", nullptr, VI_ERROR_NSUP_FMT, "", false},
        {"ABC%", nullptr, VI_ERROR_INV_FMT, "", false},
        {"%s\n", nullptr, VI_ERROR_INV_PARAMETER, "", false},
        // The format's own escapes are decoded, and a decoded final line feed ends the message.
        {"*IDN?\\n", nullptr, VI_SUCCESS, "*IDN?\n", true},
        {"A\\101\\0B", nullptr, VI_SUCCESS, std::string("AA\0B", 4), false},
        {"A\\r\\t\\\\\\\"%%%s\\q", "", VI_SUCCESS, "A\r\t\\\"%\\q", false}, // \q is no escape
        {"%s %x", "x", VI_ERROR_NSUP_FMT, "", false},
        {"%5s", "x", VI_ERROR_NSUP_FMT, "", false},
        {"%-", nullptr, VI_ERROR_INV_FMT, "", false},
        {"100%q", nullptr, VI_ERROR_INV_FMT, "", false},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.format);
        // The argument is passed even when the format has no directive; surplus variadic arguments
        // are simply not read.
        const auto result = writeWith(c.format, c.argument);
        EXPECT_EQ(result.status, c.status);
        // After an error only the status counts, so the last two columns of those rows are
        // fillers.
        if (c.status == VI_SUCCESS) {
            EXPECT_EQ(result.bytes, c.bytes);
            EXPECT_EQ(result.endOfMessage, c.endOfMessage);
        }
    }
}

TEST(ReadFormat, TakesTheBoundFromTheDirective)
{
    std::array<char, 16> buffer{};
    ViInt32 count = 201;
    // With # the count's address comes before the buffer in the argument list. Parsing only
    // records the pointers, so a count larger than this 16-byte array does no harm here.
    const auto counted = readWith("%#t", &count, buffer.data());
    ASSERT_EQ(counted.status, VI_SUCCESS);
    EXPECT_EQ(counted.maxChars + 1, 201u) << "the count is the buffer's size with the NUL";
    EXPECT_EQ(counted.count, &count);
    EXPECT_EQ(counted.buffer, buffer.data());

    // A width counts characters without the NUL, so 12 stays 12, whereas a count of 201 leaves
    // 200.
    const auto width = readWith("%12t", buffer.data());
    ASSERT_EQ(width.status, VI_SUCCESS);
    EXPECT_EQ(width.maxChars, 12u);

    // With no bound in the format, the limit is 4095 characters and the NUL.
    const auto plain = readWith("%t", buffer.data());
    ASSERT_EQ(plain.status, VI_SUCCESS);
    EXPECT_EQ(plain.maxChars + 1, 4096u);
}

TEST(ReadFormat, RefusesWhatItCannotHonour)
{
    std::array<char, 16> buffer{};
    ViInt32 zero = 0;
    // A format with a meaning that is not handled here gives NSUP_FMT, and a malformed one
    // INV_FMT. The same scan set shows both: "%[abc" is never closed, "%[abc]" is complete.
    const std::pair<const char*, ViStatus> cases[] = {
        {"%d", VI_ERROR_NSUP_FMT},
        {"%s", VI_ERROR_NSUP_FMT},
        {"%t\n", VI_ERROR_NSUP_FMT},
        {"answer", VI_ERROR_NSUP_FMT},
        {"%", VI_ERROR_INV_FMT},
        // Formats VISA defines but this core does not read: a hex number, then a literal "t";
        // a literal, then the text.
        {"%xt", VI_ERROR_NSUP_FMT},
        {"x%t", VI_ERROR_NSUP_FMT},
        // No directive at all: a field of no characters, a flag reads do not have, two bounds.
        {"%0t", VI_ERROR_INV_FMT},
        {"%-5t", VI_ERROR_INV_FMT},
        {"%#5t", VI_ERROR_INV_FMT},
        {"%5", VI_ERROR_INV_FMT},
        {"%[abc", VI_ERROR_INV_FMT},
        {"%[abc]", VI_ERROR_NSUP_FMT},
    };
    for (const auto& [format, status] : cases) {
        SCOPED_TRACE(format);
        EXPECT_EQ(readWith(format, buffer.data()).status, status);
    }
    // A count of zero leaves no room even for the NUL, so it is refused before anything could be
    // stored.
    EXPECT_EQ(readWith("%#t", &zero, buffer.data()).status, VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(readWith("%t", nullptr).status, VI_ERROR_INV_PARAMETER);
}

TEST(ReadFormat, StoresWithinTheBoundAndReportsTheCount)
{
    // The instrument operations' read: a count of 201 into 202 bytes.
    for (const std::size_t length : {0u, 12u, 200u, 201u, 300u}) {
        SCOPED_TRACE(length);
        std::array<char, 203> buffer{};
        buffer.fill('#');
        // The count is input and output: storeRead replaces the size with the number of characters
        // stored, so each pass needs a fresh 201.
        ViInt32 count = 201;
        const auto parsed = readWith("%#t", &count, buffer.data());
        storeRead(parsed, std::string(length, 'a'));

        // One of the 201 bytes goes to the NUL, so answers of 201 and 300 characters are both cut
        // to 200.
        const std::size_t stored = std::min<std::size_t>(length, 200);
        EXPECT_EQ(count, static_cast<ViInt32>(stored));
        // Building the string from a bare pointer stops at the first NUL, so this also proves the
        // text is terminated: the '#' filling would otherwise show up in it.
        EXPECT_EQ(std::string(buffer.data()), std::string(stored, 'a'));
        EXPECT_EQ(buffer[201], '#') << "nothing past the count";
    }
}

TEST(ResourceName, ChecksTheExpressionLanguage)
{
    // Only ? and * act as wildcards. Sets, groups, repetition, attribute conditions, escapes and
    // anchors are refused rather than taken literally, and so is an empty expression.
    const std::pair<const char*, ViStatus> cases[] = {
        {"USB?*", VI_SUCCESS},
        {"?*", VI_SUCCESS},
        {"USB0::0x1234::*", VI_SUCCESS},
        {"*INSTR", VI_SUCCESS},
        {"", VI_ERROR_INV_EXPR},
        {"USB[0-9]*", VI_ERROR_INV_EXPR},
        {"(USB|GPIB)?*", VI_ERROR_INV_EXPR},
        {"USB+", VI_ERROR_INV_EXPR},
        {"?*{VI_ATTR_MANF_ID==0x1234}", VI_ERROR_INV_EXPR},
        {"USB\\?*", VI_ERROR_INV_EXPR},
        {"^USB", VI_ERROR_INV_EXPR},
        // Operators only inside an attribute expression; here they are plain characters.
        {"!USB?*", VI_SUCCESS},
        {"USB&?*", VI_SUCCESS},
    };
    for (const auto& [expression, status] : cases) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(checkExpression(expression), status);
    }
}

struct MatchCase {
    const char* expression;
    const char* name;
    bool matches;
};

TEST(ResourceName, MatchesTheWholeNameIgnoringCase)
{
    const char* name = "USB0::0x12AB::0x04CE::SN000123::INSTR";
    const MatchCase cases[] = {
        {"USB?*", name, true},
        {"usb?*instr", name, true},
        {"USB0::0x12ab::*", name, true},
        {"USB0::0x1AB2::*", name, false},
        {"USB?*INSTR", name, true},
        {"USB?*RAW", name, false},
        {"USB0", name, false},
        {"*SN000123*", name, true},
        {"USB0::0x12AB::0x04CE::SN00012?::INSTR", name, true},
        {"USB0::0x12AB::0x04CE::SN00012??::INSTR", name, false},
        {"*::INSTR", "A::INSTR::INSTR", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b", "aXbYc", false},
        {"USB?*", "USB", false},
        {"*", "", true},
        {"*", "*ABC", true},
        {"*ABC", "*ABC", true},
        {"?*", "*ABC", true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " ~ " + c.name);
        EXPECT_EQ(matchesExpression(c.expression, c.name), c.matches);
    }
}

TEST(ResourceName, OpensByTheListedNameInItsUsualSpellings)
{
    const char* listed = "USB0::0x12AB::0x04CE::SN000123::INSTR";
    // Letter case is ignored, a missing board number means 0, and a missing class means INSTR.
    // These may be combined, but a different serial, board or class is another resource.
    EXPECT_TRUE(sameResource("usb0::0x12ab::0x04ce::sn000123::instr", listed));
    EXPECT_TRUE(sameResource("USB::0x12AB::0x04CE::SN000123::INSTR", listed));
    EXPECT_TRUE(sameResource("USB0::0x12AB::0x04CE::SN000123", listed));
    EXPECT_TRUE(sameResource("usb::0x12ab::0x04ce::SN000123", listed));
    EXPECT_FALSE(sameResource("USB0::0x12AB::0x04CE::SN000124::INSTR", listed));
    EXPECT_FALSE(sameResource("USB1::0x12AB::0x04CE::SN000123::INSTR", listed));
    EXPECT_FALSE(sameResource("USB0::0x12AB::0x04CE::SN000123::RAW", listed));

    // This checks the shape only: an interface word that starts with a letter, then fields
    // separated by "::", none of them empty. A bare serial number has no separator and is not a
    // name.
    EXPECT_TRUE(isResourceName("ASRL1::INSTR"));
    EXPECT_TRUE(isResourceName("USB0::0x12AB::0x04CE::SN000123"));
    EXPECT_FALSE(isResourceName("SN000123"));
    EXPECT_FALSE(isResourceName("::INSTR"));
    EXPECT_FALSE(isResourceName("0USB::0x12AB::INSTR"));
    EXPECT_FALSE(isResourceName("USB0::::SN000123::INSTR"));
    EXPECT_FALSE(isResourceName("USB0::SN000123::"));
}

TEST(ResourceName, AUsbInterfaceNumberZeroIsTheNameWithoutOne)
{
    // PyVISA always spells the interface number out.
    const char* listed = "USB0::0x12AB::0x04CE::SN000123::INSTR";
    // A fifth field of 0 is dropped before comparing, while 1 is kept and has to be in both names.
    EXPECT_TRUE(sameResource("USB0::0x12AB::0x04CE::SN000123::0::INSTR", listed));
    EXPECT_FALSE(sameResource("USB0::0x12AB::0x04CE::SN000123::1::INSTR", listed));
    EXPECT_TRUE(sameResource("USB0::0x12AB::0x04CE::SN000123::1::INSTR",
                             "USB0::0x12AB::0x04CE::SN000123::1::INSTR"));
    EXPECT_FALSE(sameResource("TCPIP0::host::0::INSTR", "TCPIP0::host::INSTR"))
        << "only USB names have an interface number there";
}

TEST(ResourceName, ParsesInterfaceBoardAndClassByTheGrammarOnly)
{
    // The expanded name writes out what was left to defaults and puts the interface and class in
    // capitals: "usb::0x1::0x2::SN" becomes "USB0::0x1::0x2::SN::INSTR". The fields between stay
    // as given. On failure the numbers are 0 and both texts empty. USB takes three fields and an
    // optional interface number, so five are too many.
    const struct {
        const char* name;
        ViStatus status;
        std::uint16_t type;
        std::uint16_t board;
        const char* resourceClass;
        const char* expanded;
    } cases[] = {
        {"USB0::0x1::0x2::SN::INSTR", VI_SUCCESS, 7, 0, "INSTR", "USB0::0x1::0x2::SN::INSTR"},
        {"usb::0x1::0x2::SN", VI_SUCCESS, 7, 0, "INSTR", "USB0::0x1::0x2::SN::INSTR"},
        {"USB3::0x1::0x2::SN::1::raw", VI_SUCCESS, 7, 3, "RAW", "USB3::0x1::0x2::SN::1::RAW"},
        {"GPIB0::12::INSTR", VI_SUCCESS, 1, 0, "INSTR", "GPIB0::12::INSTR"},
        {"TCPIP::host::5025::SOCKET", VI_SUCCESS, 6, 0, "SOCKET", "TCPIP0::host::5025::SOCKET"},
        {"TCPIP::host::SOCKET", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""}, // a socket needs its port
        {"USB0::0x1::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""},    // no model or serial
        {"USB0::1::2::3::4::5::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""},
        {"NOPE0::1::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""},
        {"not a name", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is the only input, so these results do not depend on which instruments are
        // connected.
        const ParsedResourceName parsed = parseResourceName(c.name);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.interfaceType, c.type);
        EXPECT_EQ(parsed.board, c.board);
        EXPECT_EQ(parsed.resourceClass, c.resourceClass);
        EXPECT_EQ(parsed.expanded, c.expanded);
    }
}

} // namespace
