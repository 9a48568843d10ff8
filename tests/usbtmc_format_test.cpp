// The formats viVPrintf and viVScanf accept, the bound on what a read stores, and the names
// and search expressions of USB resources.
#include "read_format.h"
#include "resource_name.h"
#include "write_format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// formatWrite takes a va_list, which only a variadic function can make, so the tests go through
// this wrapper. The result is returned after va_end and can be compared freely.
usbtmc::FormattedWrite writeWith(ViConstString format, ...)
{
    va_list args;
    va_start(args, format);
    usbtmc::FormattedWrite result = usbtmc::formatWrite(format, args);
    va_end(args);
    return result;
}

// The arguments follow the order of the format: for "%#t" the pointer to the count, then the
// buffer. The parsed target keeps these pointers, so what they point to must outlive the result.
usbtmc::ParsedRead readWith(ViConstString format, ...)
{
    va_list args;
    va_start(args, format);
    usbtmc::ParsedRead result = usbtmc::parseReadFormat(format, args);
    va_end(args);
    return result;
}

// argument is passed as the one variadic argument even when the format takes none; C ignores
// surplus arguments. bytes and endOfMessage count only where status is VI_SUCCESS.
struct WriteCase {
    const char* format;
    const char* argument;
    ViStatus status;
    std::string bytes;
    bool endOfMessage;
};

TEST(WriteFormat, ExpandsStringsAndPercentAndEndsTheMessageOnAFinalLineFeed)
{
    // Only the format is interpreted. The argument "50%s \\n" holds a percent sign and a backslash
    // with an n, and comes out as it went in. A line feed that ends the argument, as in "VOLT
    // 1\n", is sent but does not end the message; one that ends the format does.
    const WriteCase cases[] = {
        {"%s\n", "*RST", VI_SUCCESS, "*RST\n", true},
        {"*IDN?\n", nullptr, VI_SUCCESS, "*IDN?\n", true},
        {"%s\n", "50%s \\n", VI_SUCCESS, "50%s \\n\n", true},
        {"%s", "VOLT 1\n", VI_SUCCESS, "VOLT 1\n", false},
        {"DUTY 100%%", nullptr, VI_SUCCESS, "DUTY 100%", false},
        {"", nullptr, VI_SUCCESS, "", false},
        {"%d\n", nullptr, VI_ERROR_NSUP_FMT, "", false},
        {"ABC%", nullptr, VI_ERROR_INV_FMT, "", false},
        {"%s\n", nullptr, VI_ERROR_INV_PARAMETER, "", false},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.format);
        const auto result = writeWith(c.format, c.argument);
        EXPECT_EQ(result.status, c.status);
        if (c.status == VI_SUCCESS) {
            EXPECT_EQ(result.bytes, c.bytes);
            EXPECT_EQ(result.endOfMessage, c.endOfMessage);
        }
    }
}

TEST(ReadFormat, TakesTheBoundFromTheDirective)
{
    // Parsing records the bound and storeText does the writing, so a count of 201 can go with 16
    // bytes here.
    std::array<char, 16> buffer{};
    ViInt32 count = 201;
    const auto counted = readWith("%#t", &count, buffer.data());
    ASSERT_EQ(counted.status, VI_SUCCESS);
    EXPECT_EQ(counted.target.capacity, 201u) << "the count is the buffer's size with the NUL";
    EXPECT_EQ(counted.target.count, &count);
    EXPECT_EQ(counted.target.buffer, buffer.data());

    const auto width = readWith("%12t", buffer.data());
    ASSERT_EQ(width.status, VI_SUCCESS);
    // The width counts characters, whereas the # count counts bytes with the NUL: "%12t" allows 12
    // characters, a count of 201 allows 200.
    EXPECT_EQ(width.target.maxCharacters(), 12u);

    const auto plain = readWith("%t", buffer.data());
    ASSERT_EQ(plain.status, VI_SUCCESS);
    EXPECT_EQ(plain.target.capacity, usbtmc::kUnboundedReadSize);
}

TEST(ReadFormat, RefusesWhatItCannotHonour)
{
    std::array<char, 16> buffer{};
    ViInt32 zero = 0;
    // Text after %t, or no directive at all, is reported as unsupported, while text before %t, a
    // zero width or a lone percent sign is malformed.
    const std::pair<const char*, ViStatus> cases[] = {
        {"%d", VI_ERROR_NSUP_FMT},     {"%s", VI_ERROR_NSUP_FMT}, {"%t\n", VI_ERROR_NSUP_FMT},
        {"answer", VI_ERROR_NSUP_FMT}, {"%", VI_ERROR_INV_FMT},   {"%xt", VI_ERROR_INV_FMT},
        {"%0t", VI_ERROR_INV_FMT},     {"x%t", VI_ERROR_INV_FMT},
    };
    for (const auto& [format, status] : cases) {
        SCOPED_TRACE(format);
        EXPECT_EQ(readWith(format, buffer.data()).status, status);
    }
    // A count of zero leaves no room even for the NUL, so it is refused as a bad parameter and not
    // as a bad format.
    EXPECT_EQ(readWith("%#t", &zero, buffer.data()).status, VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(readWith("%t", nullptr).status, VI_ERROR_INV_PARAMETER);
}

TEST(ReadFormat, StoresWithinTheBoundAndReportsTheCount)
{
    // The instrument operations' read: a count of 201 into 202 bytes.
    for (const std::size_t length : {0u, 12u, 200u, 201u, 300u}) {
        SCOPED_TRACE(length);
        // The buffer is larger than the count and filled with a marker, so a write beyond the
        // bound shows up as a changed '#' and not as memory corruption.
        std::array<char, 203> buffer{};
        buffer.fill('#');
        // The count goes in as a size and comes back as the number of characters stored, so it has
        // to be set again for each length.
        ViInt32 count = 201;
        const auto parsed = readWith("%#t", &count, buffer.data());
        usbtmc::storeText(parsed.target, std::string(length, 'a'));

        // 201 bytes less the NUL leave 200 characters. Length 200 just fits, 201 is the first to
        // be cut.
        const std::size_t stored = std::min<std::size_t>(length, 200);
        EXPECT_EQ(count, static_cast<ViInt32>(stored));
        // Building the string stops at the first NUL, so a missing terminator would let the '#'
        // filling into the comparison and fail it.
        EXPECT_EQ(std::string(buffer.data()), std::string(stored, 'a'));
        EXPECT_EQ(buffer[201], '#') << "nothing past the count";
    }
}

TEST(ResourceName, NamesTheInterfaceOnlyWhenTheDeviceHasSeveral)
{
    // The IDs are printed as four upper-case hex digits with leading zeros: 0x0001 stays 0x0001.
    // An interface number becomes a field of its own before INSTR, and std::nullopt leaves that
    // field out.
    EXPECT_EQ(usbtmc::instrumentName(0x12ab, 0x04ce, "SN000123", std::nullopt),
              "USB0::0x12AB::0x04CE::SN000123::INSTR");
    EXPECT_EQ(usbtmc::instrumentName(0x0001, 0xFFFF, "3-1.2", 2),
              "USB0::0x0001::0xFFFF::3-1.2::2::INSTR");
}

TEST(ResourceName, ChecksTheExpressionLanguage)
{
    // Literals, ? and * make up the accepted language. Brackets, alternatives, +, attribute tests
    // and escapes are refused instead of being matched as literal text.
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
    };
    for (const auto& [expression, status] : cases) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(usbtmc::checkExpression(expression), status);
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
    // A ? takes exactly one character and a * any run, even an empty one, so "USB?*" needs a
    // character after USB. A * must also be able to give up its first fit: "*::INSTR" on
    // "A::INSTR::INSTR" succeeds only if the * runs on to the second "::INSTR".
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
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " ~ " + c.name);
        EXPECT_EQ(usbtmc::matchesExpression(c.expression, c.name), c.matches);
    }
}

TEST(ResourceName, OpensByTheListedNameInItsUsualSpellings)
{
    const char* listed = "USB0::0x12AB::0x04CE::SN000123::INSTR";
    // Case, a missing board number (USB for USB0) and a missing ::INSTR make no difference;
    // another serial number or another board does.
    EXPECT_TRUE(usbtmc::sameResource("usb0::0x12ab::0x04ce::sn000123::instr", listed));
    EXPECT_TRUE(usbtmc::sameResource("USB::0x12AB::0x04CE::SN000123::INSTR", listed));
    EXPECT_TRUE(usbtmc::sameResource("USB0::0x12AB::0x04CE::SN000123", listed));
    EXPECT_FALSE(usbtmc::sameResource("USB0::0x12AB::0x04CE::SN000124::INSTR", listed));
    EXPECT_FALSE(usbtmc::sameResource("USB1::0x12AB::0x04CE::SN000123::INSTR", listed));

    // The test is one of form, not of interface type: a serial port's name passes, while a bare
    // serial number or a name with nothing before the "::" does not.
    EXPECT_TRUE(usbtmc::isResourceName("ASRL1::INSTR"));
    EXPECT_FALSE(usbtmc::isResourceName("SN000123"));
    EXPECT_FALSE(usbtmc::isResourceName("::INSTR"));
}

} // namespace
