// The buffer's visible text and the 8-bit boundary's conversions.
#include "text_buffer.h"
#include "text_encoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

namespace {

// The default, full, shortened and rewritten buffer are checked on one object, so each step starts
// from what the step before left behind.
TEST(VisibleText, StopsAtTheFirstNulOrTakesAllTwoHundred)
{
    TextBuffer200 buffer;
    EXPECT_EQ(visibleText(buffer), "");

    // This fills the array to its last element, so no NUL is left and only the array's length can
    // end the text.
    std::memset(buffer.chars.data(), 'a', TextBuffer200::kCharacters);
    EXPECT_EQ(visibleText(buffer), std::string(200, 'a'));

    buffer.chars[5] = '\0';
    EXPECT_EQ(visibleText(buffer), "aaaaa");

    // The fourth byte copied is the NUL. Without it the 'a's at indexes 3 and 4 would show too.
    std::memcpy(buffer.chars.data(), "1\r\n\0", 4);
    EXPECT_EQ(visibleText(buffer), "1\r\n");
}

// Windows converts through the ANSI code page whatever the C locale says; the Windows
// tests cover that.
#ifndef _WIN32

// Restores the locale a test changed.
class LocaleTest : public ::testing::Test {
  protected:
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    static void use(const char* locale) { ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr); }
};

struct ConversionCase {
    const char* locale;
    std::string bytes;
    std::string utf8;
};

// 0xB5 cannot start a UTF-8 character. E2 82 is a three-byte character cut short, and both of its
// bytes get a mark.
const ConversionCase kFromInstrument[] = {
    {"C.UTF-8", "1.5 \xC2\xB5V", "1.5 \xC2\xB5V"},
    {"C.UTF-8", "bad \xB5V", "bad \xEF\xBF\xBDV"},
    {"C.UTF-8", "cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    {"C", "plain ASCII\n", "plain ASCII\n"},
    {"C", "\xB5V", "\xEF\xBF\xBDV"},
};

TEST_F(LocaleTest, BytesThatDoNotDecodeBecomeReplacementMarks)
{
    for (const auto& row : kFromInstrument) {
        SCOPED_TRACE(std::string(row.locale) + ": " + row.bytes);
        use(row.locale);
        EXPECT_EQ(fromInstrumentBytes(row.bytes), row.utf8);
    }
}

// Here utf8 is the input. The two bytes C2 B5 are one character, so they give one question mark.
const ConversionCase kToInstrument[] = {
    {"C.UTF-8", "VOLT 5\xC2\xB5", "VOLT 5\xC2\xB5"},
    {"C", "VOLT 5?", "VOLT 5\xC2\xB5"},
    {"C", "*IDN?", "*IDN?"},
};

TEST_F(LocaleTest, CharactersTheEncodingCannotHoldBecomeQuestionMarks)
{
    for (const auto& row : kToInstrument) {
        SCOPED_TRACE(std::string(row.locale) + ": " + row.utf8);
        use(row.locale);
        EXPECT_EQ(toInstrumentBytes(row.utf8), row.bytes);
    }
}

#endif

} // namespace
