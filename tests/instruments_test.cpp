// The instrument operations' exact VISA calls, against the recording stand-in.
#include "command.h"
#include "discovery.h"
#include "failure_words.h"
#include "fake_visa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The tests drive the real operations against FakeVisa, one shared object that records calls and
// holds the scripted answers. A test sets up matches and identities, runs discovery to fill the
// table, and then checks the results and the recorded calls.
class InstrumentsTest : public ::testing::Test {
  protected:
    void SetUp() override { visa() = FakeVisa{}; }

    static FakeVisa& visa() { return FakeVisa::instance(); }
    static const VisaFunctions* functions() { return &FakeVisa::functions(); }

    // Every match answers *IDN? with "ID<index>\n".
    static void attach(ViUInt32 count)
    {
        // matches is the number the search reports and may exceed the 128 slots. A test can erase
        // an identity afterwards to make that instrument silent.
        visa().matches = count;
        for (int index = 0; static_cast<ViUInt32>(index) < count; ++index) {
            visa().identities[index] = "ID" + std::to_string(index) + "\n";
        }
    }

    InstrumentTable table;
};

// The matches field is what the library reports; the others are what discovery must make of it.
// Past 128 matches they stop growing.
struct DiscoveryCounts {
    ViUInt32 matches;
    std::size_t findNextCalls;
    std::size_t openCalls;
    std::size_t entries;
    ViInt32 lastIndex;
};

class DiscoveryCountsTest : public InstrumentsTest,
                            public ::testing::WithParamInterface<DiscoveryCounts> {};

TEST_P(DiscoveryCountsTest, OpensIdentifiesAndClosesEverySlotItLists)
{
    const DiscoveryCounts expected = GetParam();
    attach(expected.matches);

    const auto entries = discoverInstruments(functions(), table);

    EXPECT_EQ(visa().callsOf("viFindNext").size(), expected.findNextCalls);
    EXPECT_EQ(visa().callsOf("viOpen").size(), expected.openCalls);
    EXPECT_EQ(entries.size(), expected.entries);
    EXPECT_EQ(table.lastIndex, expected.lastIndex);
    // retCount keeps the library's own number, even 129 or 1000, so it can be larger than the
    // number of slots. lastIndex is the value that stays within the table.
    EXPECT_EQ(table.retCount, expected.matches);
    // With no match the single entry is "No Device!", so there is no identity to compare. With 129
    // matches the last entry is "ID127\n".
    if (expected.matches > 0) {
        EXPECT_EQ(entries.front(), "ID0\n");
        EXPECT_EQ(entries.back(), "ID" + std::to_string(expected.entries - 1) + "\n");
    }

    // Discovery's calls are dropped so that the exact comparison below sees nothing but the
    // closes.
    visa().calls.clear();
    closeSessions(functions(), table);
    std::vector<FakeCall> closes;
    for (std::size_t slot = 0; slot < expected.openCalls; ++slot) {
        // With no match, slot 0 was opened but holds no session, so its close is expected with
        // VI_NULL.
        const ViSession session = expected.matches == 0 ? VI_NULL : FakeVisa::sessionOf(int(slot));
        closes.push_back({"viClose", session, {}});
    }
    // Closing a VISA resource manager also closes the sessions opened through it, so it has to
    // come after the slots.
    closes.push_back({"viClose", FakeVisa::kResourceManager, {}});
    EXPECT_THAT(visa().calls, ElementsAreArray(closes));
}

// The rows cover none, one, several, exactly full, one too many and far too many. For 3 matches
// there are 2 viFindNext calls and 3 opens; for 128, 129 and 1000 alike there are 127 and 128.
INSTANTIATE_TEST_SUITE_P(Matches, DiscoveryCountsTest,
                         ::testing::Values(DiscoveryCounts{0, 0, 1, 1, 0},
                                           DiscoveryCounts{1, 0, 1, 1, 0},
                                           DiscoveryCounts{3, 2, 3, 3, 2},
                                           DiscoveryCounts{128, 127, 128, 128, 127},
                                           DiscoveryCounts{129, 127, 128, 128, 127},
                                           DiscoveryCounts{1000, 127, 128, 128, 127}));

// Each slot is opened, queried and read before the search moves on, and no viFindNext follows the
// last match. ElementsAre compares the whole list, so an added, missing or reordered call fails
// the test.
TEST_F(InstrumentsTest, DiscoveryMakesEveryCallInOrder)
{
    attach(2);

    discoverInstruments(functions(), table);

    const ViSession first = FakeVisa::sessionOf(0);
    const ViSession second = FakeVisa::sessionOf(1);
    EXPECT_THAT(
        visa().calls,
        ElementsAre(FakeCall{"viOpenDefaultRM", FakeVisa::kResourceManager, {}},
                    FakeCall{"viFindRsrc", FakeVisa::kResourceManager, "USB?*"},
                    FakeCall{"viOpen", FakeVisa::kResourceManager, FakeVisa::descriptor(0)},
                    FakeCall{"viVPrintf", first, "*IDN?\n"}, FakeCall{"viVScanf", first, "%#t"},
                    FakeCall{"viFindNext", FakeVisa::kFindList, {}},
                    FakeCall{"viOpen", FakeVisa::kResourceManager, FakeVisa::descriptor(1)},
                    FakeCall{"viVPrintf", second, "*IDN?\n"}, FakeCall{"viVScanf", second, "%#t"}));
}

// Slot 0 is opened with an empty descriptor and the open gives no session. Unlike a slot whose
// open fails after a match, it gets no *IDN? and no read.
TEST_F(InstrumentsTest, NothingFoundStillOpensSlotZeroAndListsNoDevice)
{
    const auto entries = discoverInstruments(functions(), table);

    EXPECT_THAT(entries, ElementsAre("No Device!"));
    EXPECT_THAT(visa().operations(), ElementsAre("viOpenDefaultRM", "viFindRsrc", "viOpen"));
    EXPECT_EQ(visa().callsOf("viOpen").front().data, "");
    EXPECT_EQ(table.sessions[0], VI_NULL);
    EXPECT_EQ(table.lastIndex, 0);
}

TEST_F(InstrumentsTest, InstrumentThatDoesNotAnswerIsNamedNotGivenTheLastAnswer)
{
    // Slot 0 answers, slot 1 opens but has no identity to give, and slot 2 fails to open. The good
    // answer comes first on purpose: text left in the response buffer would show up as "ID0\n" in
    // the later entries.
    attach(3);
    visa().identities.erase(1);
    visa().failingOpens.insert(2);

    const auto entries = discoverInstruments(functions(), table);

    EXPECT_THAT(entries,
                ElementsAre("ID0\n", FakeVisa::descriptor(1) + " (no answer: VI_ERROR_TMO)",
                            FakeVisa::descriptor(2) +
                                " (open failed: VI_ERROR_RSRC_BUSY: another program "
                                "has the instrument open — close it, then restart)"));
    // No step is skipped after a failure: the failed slot is still queried and read.
    EXPECT_EQ(visa().callsOf("viVPrintf").size(), 3u);
    EXPECT_EQ(visa().callsOf("viVScanf").size(), 3u);
    EXPECT_EQ(table.sessions[2], VI_NULL);
}

// Here no earlier answer exists to be repeated by mistake; the risk is an empty line, since
// nothing was ever read into the buffer.
TEST_F(InstrumentsTest, FirstInstrumentSilentGivesItsDescriptorNotAnEmptyEntry)
{
    attach(1);
    visa().identities.clear();

    const auto entries = discoverInstruments(functions(), table);

    EXPECT_THAT(entries, ElementsAre(FakeVisa::descriptor(0) + " (no answer: VI_ERROR_TMO)"));
}

struct SendCase {
    const char* name;
    std::string typed;
    std::string sent;
};

class SendCommandTest : public InstrumentsTest, public ::testing::WithParamInterface<SendCase> {};

// Two instruments are attached and the second is addressed, so a send that ignored the position
// would reach the wrong session. The calls are cleared after discovery, leaving the single
// viVPrintf to compare.
TEST_P(SendCommandTest, SendsTheTrimmedTextAsDataWithOneLineFeed)
{
    attach(2);
    discoverInstruments(functions(), table);
    visa().calls.clear();

    EXPECT_EQ(sendCommand(functions(), table, 1, GetParam().typed), "");

    EXPECT_THAT(visa().calls,
                ElementsAre(FakeCall{"viVPrintf", FakeVisa::sessionOf(1), GetParam().sent}));
}

// Trimming takes spaces at the ends and nothing else: tabs, carriage returns and inner spaces
// stay. Empty or all-space input still sends one line feed. The percent row keeps %d and the two
// characters backslash and n unchanged.
INSTANTIATE_TEST_SUITE_P(
    Commands, SendCommandTest,
    ::testing::Values(SendCase{"SpacesAround", "  *IDN?  ", "*IDN?\n"}, SendCase{"Empty", "", "\n"},
                      SendCase{"OnlySpaces", "    ", "\n"},
                      SendCase{"PercentAndBackslash", "DISP:TEXT \"50%d \\n\"",
                               "DISP:TEXT \"50%d \\n\"\n"},
                      SendCase{"TabsAndReturnsStay", "\tVOLT 5\r", "\tVOLT 5\r\n"},
                      SendCase{"InnerSpacesStay", " A  B ", "A  B\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(InstrumentsTest, ReadShowsTheAnswerAndNamesAFailedRead)
{
    attach(2);
    discoverInstruments(functions(), table);
    const ViSession second = FakeVisa::sessionOf(1);

    visa().queueAnswer(second, "+1.5E+00\n");
    EXPECT_EQ(readResponse(functions(), table, 1), "+1.5E+00\n");
    // Nothing queued now: the read times out and must not show the old answer as new.
    EXPECT_EQ(readResponse(functions(), table, 1),
              "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing in 2 s — was "
              "the command a query?");
}

// The lengths are chosen so that the old text outlasts the new: the 12-character answer puts its
// NUL at index 12, and indexes 13 to 29 still hold 17 of the 30 older characters. Code reading the
// buffer must therefore stop at the NUL.
TEST_F(InstrumentsTest, ShorterAnswerHidesTheOlderTailBehindItsNul)
{
    attach(1);
    discoverInstruments(functions(), table);
    const ViSession session = FakeVisa::sessionOf(0);
    const std::string longer(30, 'L');
    const std::string shorter(12, 's');

    visa().queueAnswer(session, longer);
    readResponse(functions(), table, 0);
    visa().queueAnswer(session, shorter);
    EXPECT_EQ(readResponse(functions(), table, 0), shorter);

    // The buffer is not cleared: the older text stays behind the NUL.
    EXPECT_EQ(table.response.chars[12], '\0');
    EXPECT_EQ(std::string(table.response.chars.data() + 13, 17), std::string(17, 'L'));
}

class LongAnswerTest : public InstrumentsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LongAnswerTest, NeverShowsMoreThanTwoHundredCharacters)
{
    // Set before discovery, because discovery's own identity read goes through the same bounded
    // buffer.
    visa().countIncludesNul = GetParam();
    attach(1);
    visa().identities[0] = std::string(10'000, 'x');

    const auto entries = discoverInstruments(functions(), table);
    // One character over the limit. The expected result is all y, so here the cut-off rest of the
    // identity does not come back on the next read and needs no draining.
    visa().queueAnswer(FakeVisa::sessionOf(0), std::string(201, 'y'));
    const std::string read = readResponse(functions(), table, 0);

    EXPECT_EQ(entries.front(), std::string(200, 'x'));
    EXPECT_EQ(read, std::string(200, 'y'));
    // The last element of the buffer must stay a terminator under both readings of the count, or
    // using the text as a C string would run past the end.
    EXPECT_EQ(table.response.chars.back(), '\0');
}

INSTANTIATE_TEST_SUITE_P(CountReadings, LongAnswerTest, ::testing::Bool(), [](const auto& row) {
    return row.param ? "CountIsBufferSize" : "CountIsMostCharacters";
});

// One reading of the count, the length of the answer, and whether the read must report it as cut.
struct CutCase {
    bool countIncludesNul;
    std::size_t length;
    bool cut;
};

class CutAnswerTest : public InstrumentsTest, public ::testing::WithParamInterface<CutCase> {};

// Whichever way the library reads the count, an answer that does not fit is reported as cut,
// and one that fits is not: the box marks only what the user has not seen all of.
TEST_P(CutAnswerTest, ReadSaysWhetherTheAnswerWentOnPastTheBuffer)
{
    visa().countIncludesNul = GetParam().countIncludesNul;
    attach(1);
    discoverInstruments(functions(), table);
    visa().queueAnswer(FakeVisa::sessionOf(0), std::string(GetParam().length, 'y'));

    // The flag starts at the opposite of the expected value, so a readResponse that left it
    // untouched would fail in each row.
    bool cut = !GetParam().cut;
    const std::string read = readResponse(functions(), table, 0, &cut);

    EXPECT_EQ(read.size(), std::min<std::size_t>(GetParam().length, 200));
    EXPECT_EQ(cut, GetParam().cut);
}

// The limit is the same for both readings: 200 characters fit and 201 do not. The rows sit on
// either side of that edge, where an off-by-one in handling the NUL would show, with 10,000 as a
// far case.
INSTANTIATE_TEST_SUITE_P(Lengths, CutAnswerTest,
                         ::testing::Values(CutCase{true, 199, false}, CutCase{true, 200, false},
                                           CutCase{true, 201, true}, CutCase{true, 10'000, true},
                                           CutCase{false, 199, false}, CutCase{false, 200, false},
                                           CutCase{false, 201, true}, CutCase{false, 202, true},
                                           CutCase{false, 10'000, true}),
                         [](const auto& row) {
                             // The length is part of the name because GoogleTest needs unique
                             // names within a suite; the first row becomes BufferSize_199.
                             return std::string(row.param.countIncludesNul ? "BufferSize"
                                                                           : "MostCharacters") +
                                    "_" + std::to_string(row.param.length);
                         });

// Discovery has used up the one identity, so this read has no answer to fetch. The flag starts
// true, which makes the test prove that a failure path clears it too.
TEST_F(InstrumentsTest, FailedReadIsNotCut)
{
    attach(1);
    discoverInstruments(functions(), table);
    bool cut = true;

    readResponse(functions(), table, 0, &cut);

    EXPECT_FALSE(cut);
}

// The words come after the status name and code, so a search for those still finds them.
TEST(FailureWordsTest, CommonFailuresSayWhatToDo)
{
    // The words depend on both status and step: a time-out reads differently for Read and Send,
    // and has no words at all for Open. A status without advice, including an unknown code or
    // success, must give an empty string.
    const struct {
        ViStatus status;
        FailedStep step;
        std::string words;
    } cases[] = {
        {VI_ERROR_TMO, FailedStep::Read,
         "the instrument sent nothing in 2 s — was the command a query?"},
        {VI_ERROR_TMO, FailedStep::Send,
         "the instrument took nothing in 2 s — is it busy or switched off?"},
        {VI_ERROR_NPERMISSION, FailedStep::Open,
         "no permission to open the device — see the udev rule in the README"},
        {VI_ERROR_INV_OBJECT, FailedStep::Read, "there is no open instrument here"},
        {VI_ERROR_INV_OBJECT, FailedStep::Send, "there is no open instrument here"},
        {VI_ERROR_RSRC_BUSY, FailedStep::Open,
         "another program has the instrument open — close it, then restart"},
        // Nothing useful to add: the name alone.
        {VI_ERROR_TMO, FailedStep::Open, ""},
        {VI_ERROR_NSUP_FMT, FailedStep::Read, ""},
        {toViStatus(0xBFFF1234u), FailedStep::Read, ""},
        {VI_SUCCESS, FailedStep::Read, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.words);
        EXPECT_EQ(plainWords(row.status, row.step), row.words);
    }
}

TEST_F(InstrumentsTest, PositionOutsideTheSlotsMakesNoCall)
{
    attach(1);
    discoverInstruments(functions(), table);
    visa().calls.clear();

    // Valid slots are 0 to 127, so -1 and 128 lie just outside either end, and the other two lie
    // further out. The check must come before the table is indexed.
    for (const int position : {-1, 128, 129, 100'000}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(sendCommand(functions(), table, position, "*RST"),
                  "Send failed: no instrument selected");
        EXPECT_EQ(readResponse(functions(), table, position),
                  "Read failed: no instrument selected");
    }
    EXPECT_TRUE(visa().calls.empty());
}

// A null function table stands for a library that did not load. Each operation has to test for it
// before calling through it, and closeSessions must simply return. SetUp emptied the call list, so
// an empty list at the end covers all four operations.
TEST_F(InstrumentsTest, NoLibraryMakesNoCallAndSaysSo)
{
    EXPECT_THAT(discoverInstruments(nullptr, table), ElementsAre("No VISA library!"));
    EXPECT_EQ(sendCommand(nullptr, table, 0, "*IDN?"), "Send failed: no VISA library");
    EXPECT_EQ(readResponse(nullptr, table, 0), "Read failed: no VISA library");
    closeSessions(nullptr, table);
    EXPECT_TRUE(visa().calls.empty());
}

} // namespace
