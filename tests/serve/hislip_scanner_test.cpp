// Whether a message asks for an answer: headers ending in '?', past strings and blocks, in
// whatever pieces the message comes.
#include "query_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using serve::hislip::QueryScanner;

TEST(QueryScannerTest, FindsAQueryHeaderAndNothingInData)
{
    const struct {
        std::string message;
        bool asks;
    } rows[] = {
        {"*IDN?", true},
        {"*IDN?\n", true},
        {"  :MEAS:VOLT:DC? 10,0.001\n", true},
        {"*RST;*IDN?", true},
        {"*RST\n*OPC?\n", true},
        {"*ESE 4;*ESE?", true},
        {"*RST", false},
        {"", false},
        {"\n;\n", false},
        {"SYST:TEXT \"is it?\"", false},
        {"SYST:TEXT \"say \"\"hi?\"\" ;*IDN?\"", false}, // a doubled quote stays inside
        {"SYST:TEXT 'a;b?'", false},
        {"SYST:TEXT 'a';*IDN?", true},
        {"DATA #15ab?;c", false},
        {"DATA #15ab?;c;*OPC?", true},
        {"DATA #213" + std::string(13, '?') + ";X?", true},
        {"DATA #0;*IDN?\n", false}, // to the end: all data
        {"DATA #H1F;*IDN?", true},  // a hexadecimal number, no block
        {"DATA ?", false},          // '?' as an argument
        {"DATA?ARG", false},        // the header ends with the blank, not here
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        QueryScanner whole;
        whole.feed(row.message);
        EXPECT_EQ(whole.asksForAnswer(), row.asks);
        // A byte at a time, as pieces of a message may split it anywhere.
        QueryScanner pieces;
        for (const char byte : row.message) {
            pieces.feed(std::string_view(&byte, 1));
        }
        EXPECT_EQ(pieces.asksForAnswer(), row.asks);
    }
}

TEST(QueryScannerTest, StartsAfreshAfterReset)
{
    QueryScanner scanner;
    scanner.feed("SYST:TEXT \"open");
    scanner.reset();
    scanner.feed("*IDN?");
    EXPECT_TRUE(scanner.asksForAnswer());
}

TEST(QueryScannerTest, SkipsAHugeBlockWithoutCountingItsBytesOneByOne)
{
    QueryScanner scanner;
    scanner.feed("DATA #9100000000");
    const std::string chunk(1 << 20, '?');
    for (int i = 0; i < 95; ++i) {
        scanner.feed(chunk);
    }
    EXPECT_FALSE(scanner.asksForAnswer());
}

} // namespace
