// Discovery, SEND, READ and close through the real loader on the simulated VISA library.
#include "command.h"
#include "discovery.h"
#include "sim_fixture.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

// The simulator configurations below reuse these descriptors, and an entry for an instrument that
// gives no identity starts with its descriptor, so a test builds both the configuration and the
// expected text from one constant.
const std::string kMeter = "USB0::0x5A5A::0x0101::DMM0001::INSTR";
const std::string kScope = "USB0::0x5A5A::0x0202::OSC0001::INSTR";

// GoogleTest constructs a new fixture object for each test, so the table starts fresh and no
// session handle carries over from an earlier test.
class InstrumentsOnSimulatorTest : public SimulatedVisaTest {
  protected:
    InstrumentTable table;
};

// This test calls no configure(), so it depends on the three instruments the simulator offers by
// default. The last index is zero-based: three entries end at slot 2.
TEST_F(InstrumentsOnSimulatorTest, BuiltInInstrumentsAreListedByIdentityInOrder)
{
    const auto entries = discoverInstruments(visa(), table);

    EXPECT_THAT(entries, ElementsAre("Brightbench Labs,BB-3400 Digital Multimeter,DMM0001,1.02\n",
                                     "Brightbench Labs,BB-2204 Oscilloscope,OSC0001,2.10\n",
                                     "Brightbench Labs,BB-1305 Power Supply,PSU0001,1.00\n"));
    EXPECT_EQ(table.lastIndex, 2);
}

// Expected counts for one configuration. The entry and open counts are 1 even with no instrument,
// because the "No Device!" line takes an entry and slot 0 is still opened. The first match comes
// from viFindRsrc, so there is one viFindNext fewer than there are opens.
struct CountCase {
    std::string config;
    std::size_t entries;
    std::size_t opens;
    std::size_t findNexts;
};

class DiscoveryOnSimulatorTest : public InstrumentsOnSimulatorTest,
                                 public ::testing::WithParamInterface<CountCase> {};

TEST_P(DiscoveryOnSimulatorTest, OpensEachMatchAndClosesEverySlotThenTheManager)
{
    configure(GetParam().config);

    // The sessions are closed before the log is read, because the checks below pair each viOpen
    // result with a viClose argument.
    const auto entries = discoverInstruments(visa(), table);
    closeSessions(visa(), table);

    EXPECT_THAT(entries, SizeIs(GetParam().entries));
    EXPECT_THAT(loggedCalls("viOpen"), SizeIs(GetParam().opens));
    EXPECT_THAT(loggedCalls("viFindNext"), SizeIs(GetParam().findNexts));

    // Slots in ascending order, then the resource manager; the find list never on its own.
    const auto opens = loggedCalls("viOpen");
    const auto closes = loggedCalls("viClose");
    // This has to be an ASSERT: the loop indexes closes by slot and the lines after it call
    // back(), so a short list must end the test here. The one extra close is the resource
    // manager's.
    ASSERT_THAT(closes, SizeIs(opens.size() + 1));
    for (std::size_t slot = 0; slot < opens.size(); ++slot) {
        EXPECT_EQ(closes[slot].field("vi"), opens[slot].field("out")) << "slot " << slot;
    }
    EXPECT_EQ(closes.back().field("vi"), loggedCalls("viOpenDefaultRM").front().field("out"));
    EXPECT_EQ(closes.back().field("status"), "VI_SUCCESS");
}

// The last row goes one past the table's capacity: of 129 matches, 128 are opened, the first from
// viFindRsrc and the other 127 from viFindNext. Match 129 is neither fetched nor listed.
INSTANTIATE_TEST_SUITE_P(Instruments, DiscoveryOnSimulatorTest,
                         ::testing::Values(CountCase{"", 1, 1, 0},
                                           CountCase{"generic 1\n", 1, 1, 0},
                                           CountCase{"generic 3\n", 3, 3, 2},
                                           CountCase{"generic 129\n", 128, 128, 127}));

// With nothing found, the open of slot 0 yields a null session. closeSessions still passes that 0
// to viClose, which answers with a warning, and the second close is the resource manager's.
TEST_F(InstrumentsOnSimulatorTest, NoInstrumentListsNoDeviceAndClosesSlotZero)
{
    configure("");

    EXPECT_THAT(discoverInstruments(visa(), table), ElementsAre("No Device!"));
    closeSessions(visa(), table);

    const auto closes = loggedCalls("viClose");
    ASSERT_THAT(closes, SizeIs(2));
    EXPECT_EQ(closes[0].field("vi"), "0");
    EXPECT_EQ(closes[0].field("status"), "VI_WARN_NULL_OBJECT");
}

// The answer to a typed *IDN? must equal the entry discovery made for the same slot, which ties
// position 1 in the list to session 1 in the table. The log holds the data in hex, so the check
// also shows the outer spaces gone and one line feed added.
TEST_F(InstrumentsOnSimulatorTest, SendThenReadOnTheSecondInstrument)
{
    const auto entries = discoverInstruments(visa(), table);
    ASSERT_THAT(entries, SizeIs(3));

    EXPECT_EQ(sendCommand(visa(), table, 1, "  *IDN?  "), "");
    EXPECT_EQ(readResponse(visa(), table, 1), entries[1]);
    EXPECT_EQ(loggedCalls("viVPrintf").back().field("data"), hex("*IDN?\n"));
}

TEST_F(InstrumentsOnSimulatorTest, TypedPercentAndBackslashArriveAsTyped)
{
    discoverInstruments(visa(), table);
    // After C++ unescaping the text holds %s, a backslash followed by the letter n, and two more
    // backslashes. If the text were used as a format string, %s would take an argument that was
    // not passed and the backslash sequences could be rewritten.
    const std::string typed = "DISP:TEXT \"100%s\\n\\\\\"";

    EXPECT_EQ(sendCommand(visa(), table, 0, typed), "");

    EXPECT_EQ(loggedCalls("viVPrintf").back().field("data"), hex(typed + "\n"));
}

TEST_F(InstrumentsOnSimulatorTest, FailedSendIsNamed)
{
    // The trailing 2 picks the second viVPrintf. Discovery's *IDN? is the first, the first *RST is
    // the second and fails, and the next *RST is the third and succeeds, so one failed send does
    // not block later ones.
    configure("fail viVPrintf VI_ERROR_CONN_LOST 2\ninstrument " + kMeter + "\nidn M\\n\n");
    discoverInstruments(visa(), table);

    EXPECT_EQ(sendCommand(visa(), table, 0, "*RST"),
              "Send failed: VI_ERROR_CONN_LOST (0xBFFF00A6): the instrument is gone — reconnect it "
              "and restart");
    EXPECT_EQ(sendCommand(visa(), table, 0, "*RST"), "");
}

TEST_F(InstrumentsOnSimulatorTest, ReadWithNothingToReadNamesTheTimeOut)
{
    // The short time-out keeps the test quick. The message still says 2 s, because that text does
    // not follow the simulator's setting. Discovery has already read the identity, so nothing is
    // waiting for the first read.
    configure("timeout_ms 50\ninstrument " + kMeter + "\nidn BB,DMM,1,1\\n\n");
    discoverInstruments(visa(), table);

    EXPECT_EQ(readResponse(visa(), table, 0),
              "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing in 2 s — was "
              "the command a query?");
    // A real query after the time-out shows that the session is still usable.
    sendCommand(visa(), table, 0, "*OPC?");
    EXPECT_EQ(readResponse(visa(), table, 0), "1\n");
}

TEST_F(InstrumentsOnSimulatorTest, UnansweredOrUnopenedInstrumentIsNamedByItsDescriptor)
{
    // Three outcomes in one list: an answer kept with its carriage return and line feed, a session
    // that opens but stays silent, and an open that fails. Each failure takes its own entry, so
    // the list positions still match the slots.
    configure("timeout_ms 50\n"
              "instrument " +
              kMeter +
              "\nidn METER\\r\\n\n"
              "instrument " +
              kScope +
              "\nsilent\n"
              "instrument USB0::0x5A5A::0x0303::PSU0001::INSTR\nopen_fails VI_ERROR_RSRC_BUSY\n");

    const auto entries = discoverInstruments(visa(), table);

    EXPECT_THAT(entries, ElementsAre("METER\r\n", kScope + " (no answer: VI_ERROR_TMO)",
                                     "USB0::0x5A5A::0x0303::PSU0001::INSTR (open failed: "
                                     "VI_ERROR_RSRC_BUSY: another program has the instrument open "
                                     "— close it, then restart)"));
}

struct BoundCase {
    const char* name;
    std::string settings;
};

class BoundOnSimulatorTest : public InstrumentsOnSimulatorTest,
                             public ::testing::WithParamInterface<BoundCase> {
  protected:
    // What a bound cut off stays with the instrument, as on a real bus: READ by READ it comes
    // out, never more than 200 characters at a time, until the answer's line feed.
    void readRestOfAnswer()
    {
        // The limit turns an endless answer into a failure instead of a hang. Discovery takes 200
        // of the 10,001 identity characters; the other 9,801 need 50 reads at 200 a time, well
        // within 100.
        for (int reads = 0; reads < 100; ++reads) {
            const std::string part = readResponse(visa(), table, 0);
            // A fatal assertion in a helper returns from the helper alone, so the test body goes
            // on after it.
            ASSERT_LE(part.size(), 200u);
            if (part.empty() || part.back() == '\n') {
                return;
            }
        }
        FAIL() << "the answer never ended";
    }
};

TEST_P(BoundOnSimulatorTest, LongAnswersNeverShowMoreThanTwoHundredCharacters)
{
    configure(GetParam().settings + "instrument " + kMeter +
              "\nidn {I*10000}\\n\nreply LONG? {L*201}\\n\nreply EXACT? {E*199}\\n\n");

    const auto entries = discoverInstruments(visa(), table);
    // The tail has to be drained before the next query, or the next read would return leftover
    // identity text instead of the new answer. The same holds after LONG?, whose 202 characters
    // leave one L and the line feed behind.
    readRestOfAnswer();
    sendCommand(visa(), table, 0, "LONG?");
    const std::string longAnswer = readResponse(visa(), table, 0);
    readRestOfAnswer();
    sendCommand(visa(), table, 0, "EXACT?");
    const std::string exactAnswer = readResponse(visa(), table, 0);

    EXPECT_EQ(entries.front(), std::string(200, 'I'));
    EXPECT_EQ(longAnswer, std::string(200, 'L'));
    // 199 characters plus the line feed make exactly 200, the largest answer that comes through
    // whole in one read.
    EXPECT_EQ(exactAnswer, std::string(199, 'E') + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    CountReadings, BoundOnSimulatorTest,
    ::testing::Values(BoundCase{"CountIsBufferSize", "hash_t_count buffer_size\n"},
                      BoundCase{"CountIsMostCharacters", "hash_t_count max_chars\n"},
                      BoundCase{"WidthIgnored", "width_t ignore\nhash_t_count max_chars\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// One failing operation, the list discovery must then produce, and what a read returns after a
// later *IDN? has been sent. The name becomes the test's suffix.
struct FaultCase {
    const char* name;
    std::string fault;
    std::vector<std::string> entries;
    std::string readAfterQuery;
};

class FaultOnSimulatorTest : public InstrumentsOnSimulatorTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultOnSimulatorTest, EachFailingOperationIsSeenForWhatItIs)
{
    // The identity has no line feed, so a successful read gives plain "METER". The result of the
    // send is not checked; its effect shows in the read that follows.
    configure("timeout_ms 50\n" + GetParam().fault + "\ninstrument " + kMeter + "\nidn METER\n");

    const auto entries = discoverInstruments(visa(), table);
    sendCommand(visa(), table, 0, "*IDN?");
    const std::string read = readResponse(visa(), table, 0);

    EXPECT_EQ(entries, GetParam().entries);
    EXPECT_EQ(read, GetParam().readAfterQuery);
}

// Built from kMeter at start-up, which works because objects in one source file are initialised in
// the order they are defined.
const std::string kOpenFailed = kMeter + " (open failed: ";

// The first three faults leave no open session, so the later read reports an invalid object. The
// printf fault carries a count of 1: discovery's *IDN? is lost and its read times out, but the
// later query gets through. The scanf fault has no count and hits both reads.
INSTANTIATE_TEST_SUITE_P(
    Operations, FaultOnSimulatorTest,
    ::testing::Values(
        FaultCase{
            "OpenDefaultRM",
            "fail viOpenDefaultRM VI_ERROR_SYSTEM_ERROR",
            {"No Device! (resource manager failed: VI_ERROR_SYSTEM_ERROR)"},
            "Read failed: VI_ERROR_INV_OBJECT (0xBFFF000E): there is no open instrument here"},
        FaultCase{
            "FindRsrc",
            "fail viFindRsrc VI_ERROR_IO",
            {"No Device! (search failed: VI_ERROR_IO)"},
            "Read failed: VI_ERROR_INV_OBJECT (0xBFFF000E): there is no open instrument here"},
        FaultCase{
            "Open",
            "fail viOpen VI_ERROR_RSRC_BUSY",
            {kOpenFailed + "VI_ERROR_RSRC_BUSY: another program has the instrument open — close "
                           "it, then restart)"},
            "Read failed: VI_ERROR_INV_OBJECT (0xBFFF000E): there is no open instrument here"},
        FaultCase{"PrintfDuringDiscovery",
                  "fail viVPrintf VI_ERROR_IO 1",
                  {kMeter + " (no answer: VI_ERROR_TMO)"},
                  "METER"},
        FaultCase{"Scanf",
                  "fail viVScanf VI_ERROR_CONN_LOST",
                  {kMeter + " (no answer: VI_ERROR_CONN_LOST)"},
                  "Read failed: VI_ERROR_CONN_LOST (0xBFFF00A6): the instrument is gone — "
                  "reconnect it and restart"}),
    [](const auto& row) { return std::string(row.param.name); });

// The second slot must show the search error and not METER again, even though the calls on that
// slot still run after the failed viFindNext.
TEST_F(InstrumentsOnSimulatorTest, FailedSearchStepIsNamedNotListedAsThePreviousInstrument)
{
    configure("fail viFindNext VI_ERROR_IO\n"
              "instrument " +
              kMeter +
              "\nidn METER\n"
              "instrument " +
              kScope + "\nidn SCOPE\n");

    const auto entries = discoverInstruments(visa(), table);

    EXPECT_THAT(entries, ElementsAre("METER", "Search failed: VI_ERROR_IO"));
    // No step is skipped: the slot is still opened, queried and read.
    EXPECT_THAT(loggedCalls("viOpen"), SizeIs(2));
    EXPECT_THAT(loggedCalls("viVScanf"), SizeIs(2));
}

// VISA errors are negative status values, while both codes here are positive as signed 32-bit
// numbers. Code that compared with VI_SUCCESS alone would take them for failures and lose the
// identity or the session.
TEST_F(InstrumentsOnSimulatorTest, WarningsAreNotFailures)
{
    // VI_SUCCESS_MAX_CNT and VI_WARN_CONFIG_NLOADED: the call did its work.
    configure("fail viVScanf 0x3FFF0006\nfail viOpen 0x3FFF0077\n"
              "instrument " +
              kMeter + "\nidn METER\\n\n");

    EXPECT_THAT(discoverInstruments(visa(), table), ElementsAre("METER\n"));
    sendCommand(visa(), table, 0, "*OPC?");
    EXPECT_EQ(readResponse(visa(), table, 0), "1\n");
}

} // namespace
