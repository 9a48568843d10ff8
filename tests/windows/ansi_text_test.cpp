// Text at the VISA boundary on Windows goes through the ANSI code page, here Western
// European (1252), with no look-alike substitutes.
#include "text_encoding.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

struct AnsiCase {
    std::string utf8;
    std::string bytes;
};

class AnsiCodePageTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Wine takes the code page from the Unix locale; the test registers LC_ALL=C.UTF-8.
        if (GetACP() != 1252) {
            GTEST_SKIP() << "cases written for code page 1252, not " << GetACP();
        }
    }
};

// Both directions: the micro sign and the euro sign, which Latin-1 would place elsewhere.
const AnsiCase kRoundTrips[] = {
    {"*IDN?\n", "*IDN?\n"},
    {"1.5 \xC2\xB5V", "1.5 \xB5V"},
    {"\xE2\x82\xAC 12", "\x80 12"},
};

TEST_F(AnsiCodePageTest, CharactersTheCodePageHoldsConvertBothWays)
{
    for (const auto& row : kRoundTrips) {
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(toInstrumentBytes(row.utf8), row.bytes);
        EXPECT_EQ(fromInstrumentBytes(row.bytes), row.utf8);
    }
}

// Omega and A with macron have best-fit look-alikes ("O", "A") that must not be sent.
const AnsiCase kUnmappable[] = {
    {"R \xCE\xA9", "R ?"},
    {"\xC4\x80MPS", "?MPS"},
    {"\xE2\x84\xA6 5\xC2\xB5", "? 5\xB5"},
};

TEST_F(AnsiCodePageTest, CharactersTheCodePageLacksBecomeQuestionMarks)
{
    for (const auto& row : kUnmappable) {
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(toInstrumentBytes(row.utf8), row.bytes);
    }
}

} // namespace
