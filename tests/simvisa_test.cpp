// The simulated VISA library, loaded by the real loader: instruments, formats, failures, log.
#include "sim_harness.h"
#include "visa_loader.h"
#include "visa_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// These three are listed in the order a search of the built-in instruments returns them; several
// tests expect kDmm to come first.
constexpr const char* kDmm = "USB0::0x5A5A::0x0101::DMM0001::INSTR";
constexpr const char* kOsc = "USB0::0x5A5A::0x0202::OSC0001::INSTR";
constexpr const char* kPsu = "USB0::0x5A5A::0x0303::PSU0001::INSTR";

// One short time-out for every instrument that must stay quiet, so reads fail fast.
constexpr const char* kQuickTimeout = "timeout_ms 50\n";

// Preset for handle outputs. It differs from VI_NULL, so a test can tell a call that wrote VI_NULL
// from one that left the variable alone.
constexpr ViSession kUntouchedSession = 0xDEADBEEF;
// Fill byte for buffers. It is neither NUL nor the 'A' of the long answers, so a byte stored where
// none belongs shows up.
constexpr char kGuard = '\x5A';

std::string hex(const std::string& bytes)
{
    return SimHarness::hex(bytes);
}

// Shares one loaded library among all tests and gives each test its own harness, hence its own
// configuration and log. Managers opened through openManager() are closed in TearDown. A manager
// reads the configuration while it opens, so the text has to be written first.
class SimVisa : public ::testing::Test {
  protected:
    // This runs again for the derived SimVisaBounds suite. The function-local static keeps the
    // library loaded the first time, so s_visa stays valid to the end of the process.
    static void SetUpTestSuite()
    {
        // Loaded once: handle numbering must run on across tests as it does in one real process.
        static VisaLoadResult loaded = loadVisaLibraryFrom({"libvisa.so"});
        ASSERT_NE(loaded.library, nullptr) << loaded.error;
        s_visa = &loaded.library->functions();
    }

    void SetUp() override
    {
        // A fatal failure here skips the test body, which would otherwise dereference a null
        // s_visa through visa(). TearDown still runs and copes with the missing harness.
        ASSERT_NE(s_visa, nullptr);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Names of parameterised tests contain '/', which the harness turns into '_' so that the
        // name stays one folder level.
        m_harness = std::make_unique<SimHarness>(std::string("simvisa-") + info->test_suite_name() +
                                                 "-" + info->name());
    }

    void TearDown() override
    {
        // Managers close before the harness goes, while the log folder still exists. Results are
        // ignored because some tests have closed their manager already, and closing it again
        // returns an error.
        for (const ViSession rm : m_managers) {
            visa().viClose(rm);
        }
        m_harness.reset();
    }

    static const VisaFunctions& visa() { return *s_visa; }

    std::string writeConfig(const std::string& text) { return m_harness->configure(text).string(); }

    ViSession openManager()
    {
        ViSession rm = VI_NULL;
        EXPECT_EQ(visa().viOpenDefaultRM(&rm), VI_SUCCESS);
        // Recorded even when the open failed; rm is then VI_NULL, and closing that is harmless.
        m_managers.push_back(rm);
        return rm;
    }

    ViSession openManager(const std::string& config)
    {
        // This order matters: the configuration is read inside viOpenDefaultRM, and a manager that
        // is already open does not notice a new file.
        writeConfig(config);
        return openManager();
    }

    static ViSession openInstrument(ViSession rm, const char* name)
    {
        ViSession vi = VI_NULL;
        EXPECT_EQ(visa().viOpen(rm, name, VI_NO_LOCK, 0, &vi), VI_SUCCESS) << name;
        return vi;
    }

    static void send(ViSession vi, const char* text)
    {
        // The text travels as the argument of "%s", so a '%' in it is sent as it stands and not
        // taken for a conversion.
        EXPECT_EQ(visaPrintf(visa(), vi, "%s", text), VI_SUCCESS) << text;
    }

    struct Read {
        ViStatus status = VI_SUCCESS;
        std::string text;
    };

    // Takes the next queued answer. "%t" carries no bound, so the answer and its NUL must fit into
    // 4096 bytes, and text ends at the first NUL; readBlock() and explicit buffers serve binary or
    // longer answers.
    static Read readUnbounded(ViSession vi)
    {
        std::vector<char> buffer(4096, kGuard);
        Read read;
        read.status = visaScanf(visa(), vi, "%t", buffer.data());
        // After a failed read the buffer may hold nothing but guard bytes, with no NUL to end a
        // string, so text is left empty.
        if (!viFailed(read.status)) {
            read.text = buffer.data();
        }
        return read;
    }

    // Reads exactly one answer. If an earlier query's answer is still queued, that older one is
    // returned instead, so callers must have read everything they asked for before.
    static std::string query(ViSession vi, const char* text)
    {
        send(vi, text);
        const Read read = readUnbounded(vi);
        EXPECT_EQ(read.status, VI_SUCCESS) << text;
        return read.text;
    }

    std::vector<std::string> logLines() const { return m_harness->logLines(); }

  private:
    static inline const VisaFunctions* s_visa = nullptr;
    std::unique_ptr<SimHarness> m_harness;
    std::vector<ViSession> m_managers;
};

// --- instruments -------------------------------------------------------------------------

TEST_F(SimVisa, BuiltInInstrumentsAreFoundInOrderAndAnswer)
{
    const ViSession rm = openManager();
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = {};
    ASSERT_EQ(visa().viFindRsrc(rm, "USB?*", &list, &count, desc), VI_SUCCESS);
    // The count includes the name already stored in desc, so two viFindNext calls reach the end
    // and the third fails, leaving the last name in place.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(desc, kDmm);
    EXPECT_EQ(visa().viFindNext(list, desc), VI_SUCCESS);
    EXPECT_STREQ(desc, kOsc);
    EXPECT_EQ(visa().viFindNext(list, desc), VI_SUCCESS);
    EXPECT_STREQ(desc, kPsu);
    EXPECT_EQ(visa().viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
    EXPECT_STREQ(desc, kPsu);

    const struct {
        const char* name;
        const char* idn;
        const char* measure;
        // A regular expression, because the last digits vary between readings. MatchesRegex
        // compares the whole text, so the line break inside each raw string stands for the
        // answer's closing line feed.
        const char* reading;
    } instruments[] = {
        {kDmm, "Brightbench Labs,BB-3400 Digital Multimeter,DMM0001,1.02\n", "MEAS:VOLT:DC?\n",
         R"(\+1\.234[0-9]{2}E\+00
)"},
        {kOsc, "Brightbench Labs,BB-2204 Oscilloscope,OSC0001,2.10\n", "meas:freq?\n",
         R"(\+1\.0000[0-3]E\+03
)"},
        {kPsu, "Brightbench Labs,BB-1305 Power Supply,PSU0001,1.00\n", "MEAS:CURR?\n",
         R"(\+2\.50[0-2][0-9]E-01
)"},
        {kPsu, "Brightbench Labs,BB-1305 Power Supply,PSU0001,1.00\n", "MEAS:VOLT?\n",
         R"(\+5\.000[0-2]E\+00
)"},
    };
    for (const auto& instrument : instruments) {
        SCOPED_TRACE(instrument.measure);
        const ViSession vi = openInstrument(rm, instrument.name);
        EXPECT_EQ(query(vi, "*IDN?\n"), instrument.idn);
        EXPECT_EQ(query(vi, "*OPC?\n"), "1\n");
        EXPECT_EQ(query(vi, "SYST:ERR?\n"), "+0,\"No error\"\n");
        const std::string first = query(vi, instrument.measure);
        EXPECT_THAT(first, MatchesRegex(instrument.reading));
        // One of five later readings has to differ from the first. Asking that each one differ
        // would fail by chance, since two readings can round to the same digits.
        std::vector<std::string> later;
        for (int i = 0; i < 5; ++i) {
            later.push_back(query(vi, instrument.measure));
            EXPECT_THAT(later.back(), MatchesRegex(instrument.reading));
        }
        EXPECT_THAT(later, ::testing::Contains(::testing::Ne(first))) << "a live reading varies";
    }
}

TEST_F(SimVisa, AnswersQueueUpAndAnEmptyQueueTimesOutStoringNothing)
{
    // The configuration has two levels of escapes: "\\r\\n" reaches the library as backslash
    // sequences it decodes itself, while the plain "\n" after it ends the configuration line.
    const ViSession rm =
        openManager(std::string(kQuickTimeout) + "instrument USB0::0x1::0x2::A::INSTR\n"
                                                 "  idn Maker,A\\r\\n\n"
                                                 "  reply READ? 42\\n\n");
    const ViSession vi = openInstrument(rm, "USB0::0x1::0x2::A::INSTR");

    // Two queries in one message, a command between them that answers nothing.
    send(vi, "*IDN?\n  *rst \nread?\n");
    // Each read returns one answer, in the order of the queries. The indented *rst with its
    // trailing blank is accepted and adds nothing, and "read?" finds the reply configured for
    // "READ?".
    EXPECT_EQ(readUnbounded(vi).text, "Maker,A\r\n");
    EXPECT_EQ(readUnbounded(vi).text, "42\n");

    char buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), kGuard);
    ViInt32 count = 77;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(visaScanf(visa(), vi, "%#t", &count, buffer), VI_ERROR_TMO);
    // The limit lies a little below the configured 50 ms to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45))
        << "a read waits out the time-out";
    // The count is an input as well as an output, so after a time-out it must still hold what the
    // caller put there.
    EXPECT_EQ(count, 77);
    EXPECT_TRUE(
        std::all_of(std::begin(buffer), std::end(buffer), [](char c) { return c == kGuard; }));
}

TEST_F(SimVisa, UnknownQueryQueuesUndefinedHeaderUntilReadOrCleared)
{
    const ViSession rm = openManager(kQuickTimeout + std::string("generic 1\n"));
    const ViSession vi = openInstrument(rm, "USB0::0x5A5A::0x00FF::SIM0001::INSTR");

    send(vi, "BOGUS?\n");
    EXPECT_EQ(readUnbounded(vi).status, VI_ERROR_TMO) << "an unknown query answers nothing";
    // Reading the error takes it off the queue, which is why the same query reports no error the
    // second time.
    EXPECT_EQ(query(vi, "SYST:ERR?\n"), "-113,\"Undefined header\"\n");
    EXPECT_EQ(query(vi, "SYST:ERR?\n"), "+0,\"No error\"\n");

    // Both lines go in one message and are handled in order: the first queues the error, and *CLS
    // removes it before anything asks for it.
    send(vi, "BOGUS?\n*CLS\n");
    EXPECT_EQ(query(vi, "syst:err?\n"), "+0,\"No error\"\n");
    EXPECT_EQ(query(vi, "*IDN?\n"), "Brightbench Labs,SIM-100,SIM0001,1.0\n");
}

TEST_F(SimVisa, SilentInstrumentsStopAnswering)
{
    // timeout_ms applies to the whole world when it stands before the first instrument line, and
    // to one instrument when it stands below that instrument's line, as it does for SLOW.
    const ViSession rm = openManager(std::string(kQuickTimeout) +
                                     "instrument USB0::0x1::0x2::MUTE::INSTR\n  silent\n"
                                     "instrument USB0::0x1::0x2::TIRED::INSTR\n  silent_after 1\n"
                                     "instrument USB0::0x1::0x2::SLOW::INSTR\n  timeout_ms 120\n"
                                     "  silent\n");
    const ViSession mute = openInstrument(rm, "USB0::0x1::0x2::MUTE::INSTR");
    send(mute, "*IDN?\n");
    EXPECT_EQ(readUnbounded(mute).status, VI_ERROR_TMO);

    const ViSession tired = openInstrument(rm, "USB0::0x1::0x2::TIRED::INSTR");
    EXPECT_EQ(query(tired, "*IDN?\n"), "Brightbench Labs,SIM-100,TIRED,1.0\n");
    // silent_after 1 let the first answer through; from the second query on the instrument is
    // mute.
    send(tired, "*IDN?\n");
    EXPECT_EQ(readUnbounded(tired).status, VI_ERROR_TMO);

    const ViSession slow = openInstrument(rm, "USB0::0x1::0x2::SLOW::INSTR");
    const auto start = std::chrono::steady_clock::now();
    // Nothing was sent, so this read has only the time-out to wait for. The 115 ms checked below
    // can be reached with SLOW's own 120 ms but not with the global 50 ms.
    EXPECT_EQ(readUnbounded(slow).status, VI_ERROR_TMO);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(115))
        << "the instrument's own time-out wins over the global one";
}

TEST_F(SimVisa, GeneratedInstrumentsAndAnEmptyConfiguration)
{
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = "untouched";
    // A configuration without instruments gives an empty world; the built-in ones appear only when
    // no configuration is named.
    const ViSession none = openManager("# nothing here\n\n");
    EXPECT_EQ(visa().viFindRsrc(none, "?*", &list, &count, desc), VI_ERROR_RSRC_NFOUND);
    // A search without a match writes a zero count but leaves the descriptor buffer alone.
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(desc, "untouched");

    const ViSession many = openManager("generic 129\n");
    ASSERT_EQ(visa().viFindRsrc(many, "USB?*", &list, &count, desc), VI_SUCCESS);
    EXPECT_EQ(count, 129u);
    EXPECT_STREQ(desc, "USB0::0x5A5A::0x00FF::SIM0001::INSTR");
    // viFindRsrc delivered the first name, so 128 further calls lead to number 129, the one left
    // in desc for the open below.
    for (int i = 2; i <= 129; ++i) {
        ASSERT_EQ(visa().viFindNext(list, desc), VI_SUCCESS) << i;
    }
    EXPECT_STREQ(desc, "USB0::0x5A5A::0x00FF::SIM0129::INSTR");
    EXPECT_EQ(query(openInstrument(many, desc), "*IDN?\n"),
              "Brightbench Labs,SIM-100,SIM0129,1.0\n");
}

TEST_F(SimVisa, ConfiguredTextDecodesEscapesAndRuns)
{
    const ViSession rm = openManager("instrument USB0::0x1::0x2::T::INSTR\n"
                                     "  reply LONG? {A*300}\\r\\n\n"
                                     "  reply BYTES? \\x41\\0B\\t\\\\{x*2}{not a run}\n"
                                     "  idn\n");
    const ViSession vi = openInstrument(rm, "USB0::0x1::0x2::T::INSTR");
    EXPECT_EQ(query(vi, "LONG?\n"), std::string(300, 'A') + "\r\n");

    char buffer[64];
    // Goes in as the room in the buffer and comes back as the number of bytes stored. The answer
    // has a NUL as its second byte, so its length can't be found by looking for the end of a
    // string.
    ViInt32 count = sizeof buffer;
    send(vi, "BYTES?\n");
    ASSERT_EQ(visaScanf(visa(), vi, "%#t", &count, buffer), VI_SUCCESS);
    const char expected[] = "A\0B\t\\xx{not a run}";
    // The size less one drops the literal's own terminator but keeps the NUL inside: 7 decoded
    // bytes and the 11 of "{not a run}" make 18.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)),
              std::string(expected, sizeof expected - 1));
    EXPECT_EQ(query(vi, "*IDN?\n"), "Brightbench Labs,SIM-100,T,1.0\n") << "an empty idn";
}

// A block read whole, NULs and line feeds inside it included.
std::string readBlock(const VisaFunctions& visa, ViSession vi)
{
    std::vector<char> buffer(4096);
    ViInt32 count = static_cast<ViInt32>(buffer.size());
    EXPECT_EQ(visaScanf(visa, vi, "%#t", &count, buffer.data()), VI_SUCCESS);
    // The expectation above doesn't stop the function, so a negative count could arrive here;
    // converted to an unsigned size it would ask for an enormous string.
    return std::string(buffer.data(), static_cast<std::size_t>(std::max<ViInt32>(count, 0)));
}

TEST_F(SimVisa, BinaryBlocksCarryTheirLengthAndAnyByte)
{
    const ViSession rm = openManager();
    const ViSession scope = openInstrument(rm, kOsc);
    send(scope, "WAV:DATA?\n");
    const std::string trace = readBlock(visa(), scope);
    // The header "#41000" says that four digits follow and that they give 1000 data bytes. With
    // its 6 bytes and the closing line feed the answer has 1007.
    ASSERT_EQ(trace.size(), 6u + 1000u + 1u);
    EXPECT_EQ(trace.substr(0, 6), "#41000");
    EXPECT_EQ(trace.back(), '\n');
    const std::string samples = trace.substr(6, 1000);
    // Samples are compared as unsigned because plain char may be signed: 255 would then count as
    // -1 and sort below 0.
    const auto [low, high] =
        std::minmax_element(samples.begin(), samples.end(), [](char a, char b) {
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
        });
    EXPECT_EQ(static_cast<unsigned char>(*low), 0) << "a full-scale sine";
    EXPECT_EQ(static_cast<unsigned char>(*high), 255);
    EXPECT_NE(samples.find('\n'), std::string::npos)
        << "a line feed inside the data, as real traces have: a reader must go by the length";

    // The first block holds 0x01, a line feed and three 'A's, five bytes in all, so its header is
    // "#15". The blank after "EMPTY?" separates the query from its empty data, which gives "#10".
    const ViSession configured = openInstrument(openManager("instrument USB0::0x1::0x2::B::INSTR\n"
                                                            "  block CURV? \\x01\\n{A*3}\n"
                                                            "  block EMPTY? \n"),
                                                "USB0::0x1::0x2::B::INSTR");
    // Both queries go in one message, so the second read also proves that the first stopped at the
    // end of its own block and not at the line feed inside it.
    send(configured, "curv?\nEMPTY?\n");
    EXPECT_EQ(readBlock(visa(), configured), std::string("#15\x01\nAAA\n"));
    EXPECT_EQ(readBlock(visa(), configured), "#10\n");
}

TEST_F(SimVisa, WaveformHasAsManyPointsAsConfigured)
{
    constexpr std::size_t kPoints = 2'000'000;
    const ViSession scope = openInstrument(openManager("instrument USB0::0x1::0x2::W::INSTR\n"
                                                       "  waveform WAV:DATA? 2000000\n"),
                                           "USB0::0x1::0x2::W::INSTR");
    send(scope, "WAV:DATA?\n");
    const std::size_t total = 9 + kPoints + 1; // "#72000000", the samples, a line feed
    // One byte more than the answer, because by default the count is taken as the buffer size and
    // leaves room for the closing NUL.
    std::vector<char> buffer(total + 1);
    ViInt32 count = static_cast<ViInt32>(buffer.size());
    EXPECT_EQ(visaScanf(visa(), scope, "%#t", &count, buffer.data()), VI_SUCCESS);
    ASSERT_EQ(static_cast<std::size_t>(count), total);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 9), "#72000000");
    EXPECT_EQ(buffer[total - 1], '\n');
    // The samples start after the 9-byte header, so this looks at sample 500,000 of 2,000,000,
    // where a sine that fills the block once has its peak.
    EXPECT_EQ(static_cast<unsigned char>(buffer[9 + kPoints / 4]), 255)
        << "a quarter period in: the sine's top";
}

// An answer read in pieces: the same bytes as read whole, and the answer after it whole too.
TEST_F(SimVisa, AnAnswerReadInPiecesIsTheWholeAnswer)
{
    constexpr std::size_t kPoints = 100'000;
    const ViSession scope = openInstrument(openManager("instrument USB0::0x1::0x2::W::INSTR\n"
                                                       "  idn after\\n\n"
                                                       "  waveform WAV:DATA? 100000\n"),
                                           "USB0::0x1::0x2::W::INSTR");
    send(scope, "WAV:DATA?\n");
    const std::size_t total = 8 + kPoints + 1; // "#6100000", the samples, a line feed
    std::vector<char> whole(total + 1);
    ViInt32 count = static_cast<ViInt32>(whole.size());
    // The whole answer serves as the reference for the pieces below; the comparison relies on the
    // waveform being the same each time it is asked for.
    ASSERT_EQ(visaScanf(visa(), scope, "%#t", &count, whole.data()), VI_SUCCESS);
    ASSERT_EQ(static_cast<std::size_t>(count), total);

    // The identity is queued behind the waveform, so a piecewise read that ran over the end of its
    // answer would swallow or damage it.
    send(scope, "WAV:DATA?\n*IDN?\n");
    std::string pieces;
    while (pieces.size() < total) {
        // The width in "%4096t" doesn't count the closing NUL, so the buffer needs 4097 bytes.
        char piece[4097] = {};
        const ViStatus status = visaScanf(visa(), scope, "%4096t", piece);
        // VI_SUCCESS_MAX_CNT means that the width cut the answer and the rest still waits.
        ASSERT_TRUE(status == VI_SUCCESS || status == VI_SUCCESS_MAX_CNT) << status;
        // The samples may contain NULs, so the size of a piece is worked out and not measured. Of
        // 100,009 bytes, 24 full pieces take 98,304, and the last one has 1,705.
        const std::size_t size = std::min<std::size_t>(4096, total - pieces.size());
        pieces.append(piece, size);
    }
    EXPECT_EQ(pieces, std::string(whole.data(), total));
    EXPECT_EQ(readUnbounded(scope).text, "after\n");
}

TEST_F(SimVisa, StatusByteShowsQueuedAnswersAndErrors)
{
    const ViSession rm = openManager(kQuickTimeout + std::string("generic 1\n"));
    const ViSession vi = openInstrument(rm, "USB0::0x5A5A::0x00FF::SIM0001::INSTR");
    const struct {
        const char* before; // sent before the status query, in the same message
        // The rows share one instrument and build on each other: an error queued by one row stays
        // for the next until *CLS in the last row clears it. In the fourth row 16 for the waiting
        // answer and 4 for the error add up to 20.
        const char* statusByte;
    } cases[] = {
        {"", "0\n"},
        {"*IDN?\n", "16\n"},         // MAV: the identity waits
        {"BOGUS?\n", "4\n"},         // an error queued, nothing to read
        {"BOGUS?\n*IDN?\n", "20\n"}, // both
        {"*CLS\n", "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // The status query has to travel in the same message, so that the answer asked for before
        // it is still unread when the status is worked out.
        send(vi, (std::string(c.before) + "*STB?\n").c_str());
        std::string last;
        // Reads until the queue runs dry and the short time-out strikes. The status was asked for
        // last, so the last answer is the one to check, behind an identity if the row requested
        // one.
        for (Read read = readUnbounded(vi); read.status == VI_SUCCESS; read = readUnbounded(vi)) {
            last = read.text;
        }
        EXPECT_EQ(last, c.statusByte);
    }
}

TEST_F(SimVisa, TriggerLatchesTheReadingThatFetchAnswers)
{
    const ViSession rm = openManager(kQuickTimeout + std::string("generic 1\n"));
    const ViSession plain = openInstrument(rm, "USB0::0x5A5A::0x00FF::SIM0001::INSTR");
    send(plain, "FETC?\n");
    EXPECT_EQ(readUnbounded(plain).status, VI_ERROR_TMO) << "nothing triggered yet";
    EXPECT_EQ(query(plain, "SYST:ERR?\n"), "-230,\"Data corrupt or stale\"\n");
    // A generic instrument has no measurement configured, so even after a trigger there is no
    // reading for FETC? to return.
    send(plain, "*TRG\nFETC?\n");
    EXPECT_EQ(readUnbounded(plain).status, VI_ERROR_TMO) << "nothing to measure, nothing kept";

    ::unsetenv("BENCHTALK_SIM_CONFIG"); // the built-in instruments
    // The new manager must open after the variable is cleared. The one opened above keeps the
    // world it read.
    const ViSession dmm = openInstrument(openManager(), kDmm);
    send(dmm, "*TRG\n");
    const std::string reading = query(dmm, "FETC?\n");
    EXPECT_THAT(reading, MatchesRegex(R"(\+1\.234[0-9]{2}E\+00
)"));
    // Live readings vary, so an identical text shows that the value was stored at the trigger and
    // not measured again. Both the short and the long form of the header are accepted.
    EXPECT_EQ(query(dmm, "FETCH?\n"), reading) << "fetched again until the next trigger";
}

// --- formats -------------------------------------------------------------------------

struct BoundCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    // Configuration lines that choose how the library treats a width or a count; empty tests its
    // defaults.
    const char* quirks;
    const char* format; // "%#t" takes count, every other format just the buffer
    ViInt32 count;
    std::size_t answerLength; // the answer is this many 'A's then a line feed
    // Characters expected in the buffer, the answer's line feed included but not the closing NUL.
    // For 300 'A's an unbounded read stores 301.
    std::size_t stored;
    // VI_SUCCESS_MAX_CNT goes with a cut answer. One that just fits, such as 199 'A's and a line
    // feed with a width of 200, is a plain VI_SUCCESS.
    ViStatus status;
};

class SimVisaBounds : public SimVisa, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(SimVisaBounds, StoresWhatTheBoundAllowsAndNotOneByteMore)
{
    const BoundCase& c = GetParam();
    const std::string answer = std::string(c.answerLength, 'A') + "\n";
    const ViSession rm = openManager(std::string(c.quirks) +
                                     "\ninstrument USB0::0x1::0x2::B::INSTR\n"
                                     "  reply Q? {A*" +
                                     std::to_string(c.answerLength) + "}\\n\n");
    const ViSession vi = openInstrument(rm, "USB0::0x1::0x2::B::INSTR");
    // Asked twice so that a second answer lies behind the first and shows whether a read stopped
    // at the right place.
    send(vi, "Q?\nQ?\n");

    // Larger than the 302 bytes the longest case stores with its NUL, so that a width the library
    // ignores still stays within the buffer and guard bytes remain to check.
    std::vector<char> buffer(600, kGuard);
    ViInt32 count = c.count;
    // The arguments must match the format: only "%#t" takes a pointer to the count ahead of the
    // buffer, and another format would store its text into the count.
    const ViStatus status = std::string(c.format) == "%#t"
                                ? visaScanf(visa(), vi, c.format, &count, buffer.data())
                                : visaScanf(visa(), vi, c.format, buffer.data());
    EXPECT_EQ(status, c.status) << statusName(status);
    // The conversion stops at the first NUL, and the next line pins that NUL to the exact place:
    // right after the stored characters, with guard bytes behind it.
    EXPECT_EQ(std::string(buffer.data()), answer.substr(0, c.stored));
    EXPECT_EQ(buffer[c.stored], '\0');
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(c.stored) + 1,
                            buffer.end(), [](char b) { return b == kGuard; }))
        << "written past the bound";
    if (std::string(c.format) == "%#t") {
        EXPECT_EQ(count, static_cast<ViInt32>(c.stored));
    }
    if (c.status == VI_SUCCESS_MAX_CNT) {
        // With a width of 200, for example, the remaining 100 'A's and the line feed come with
        // this read, before the second answer.
        EXPECT_EQ(readUnbounded(vi).text, answer.substr(c.stored))
            << "what the bound cut off waits for the next read";
    }
    EXPECT_EQ(readUnbounded(vi).text, answer) << "the next read gets the next answer, whole";
}

// The instrument code reads with "%#t", count 201, into a 202-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    ReadFormats, SimVisaBounds,
    ::testing::Values(
        BoundCase{"unbounded", "", "%t", 0, 300, 301, VI_SUCCESS},
        BoundCase{"widthHonoured", "width_t honour", "%200t", 0, 300, 200, VI_SUCCESS_MAX_CNT},
        BoundCase{"widthExactFit", "", "%200t", 0, 199, 200, VI_SUCCESS},
        BoundCase{"widthIgnored", "width_t ignore", "%200t", 0, 300, 301, VI_SUCCESS},
        BoundCase{"countIsBufferSize", "hash_t_count buffer_size", "%#t", 201, 300, 200,
                  VI_SUCCESS_MAX_CNT},
        BoundCase{"countIsMaxChars", "hash_t_count max_chars", "%#t", 201, 300, 201,
                  VI_SUCCESS_MAX_CNT},
        BoundCase{"countDefaultsToBufferSize", "", "%#t", 201, 300, 200, VI_SUCCESS_MAX_CNT},
        BoundCase{"countBufferSizeExactFit", "", "%#t", 201, 199, 200, VI_SUCCESS},
        BoundCase{"countMaxCharsExactFit", "hash_t_count max_chars", "%#t", 201, 200, 201,
                  VI_SUCCESS},
        BoundCase{"shortAnswer", "hash_t_count max_chars", "%#t", 201, 3, 4, VI_SUCCESS}),
    [](const ::testing::TestParamInfo<BoundCase>& row) { return std::string(row.param.name); });

// --- sessions and search -------------------------------------------------------------------

TEST_F(SimVisa, SearchExpressionsMatchWholeNamesIgnoringCase)
{
    const ViSession rm = openManager();
    const struct {
        // Here '?' stands for one character and '*' for a run of any length, even none. The
        // pattern must cover the whole name, so "USB" alone finds nothing; brackets, braces,
        // parentheses, '|' and an empty text are refused.
        const char* expression;
        ViStatus status;
        ViUInt32 count;
        const char* first;
    } cases[] = {
        {"USB?*", VI_SUCCESS, 3, kDmm},
        {"?*INSTR", VI_SUCCESS, 3, kDmm},
        {"*", VI_SUCCESS, 3, kDmm},
        {"usb0::0x5a5a::0x0202*", VI_SUCCESS, 1, kOsc},
        {"*PSU*", VI_SUCCESS, 1, kPsu},
        {"USB0::0x5A5A::0x0?0?::???0001::INSTR", VI_SUCCESS, 3, kDmm},
        {"USB0::0x5A5A::0x0101::DMM0001::INSTR", VI_SUCCESS, 1, kDmm},
        {"USB", VI_ERROR_RSRC_NFOUND, 0, nullptr},
        {"?SB0", VI_ERROR_RSRC_NFOUND, 0, nullptr},
        {"GPIB?*", VI_ERROR_RSRC_NFOUND, 0, nullptr},
        {"USB[0-9]*", VI_ERROR_INV_EXPR, 0, nullptr},
        {"USB{0}*", VI_ERROR_INV_EXPR, 0, nullptr},
        {"USB?*|GPIB?*", VI_ERROR_INV_EXPR, 0, nullptr},
        {"(USB)?*", VI_ERROR_INV_EXPR, 0, nullptr},
        {"", VI_ERROR_INV_EXPR, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        ViFindList list = VI_NULL;
        // Starts at a value no row expects, so the zeros prove that the count is written for a
        // search without a match and for a bad expression too.
        ViUInt32 count = 99;
        char desc[VI_FIND_BUFLEN] = "untouched";
        EXPECT_EQ(visa().viFindRsrc(rm, c.expression, &list, &count, desc), c.status);
        EXPECT_EQ(count, c.count);
        EXPECT_STREQ(desc, c.first != nullptr ? c.first : "untouched");
        // A find list is handed out only with a match; otherwise the handle is VI_NULL and there
        // is nothing to close.
        EXPECT_EQ(list == VI_NULL, c.first == nullptr);
    }
}

TEST_F(SimVisa, LongDescriptorIsCutToTheFindBuffer)
{
    // The name has 16 + 300 + 7 = 323 characters, more than a find buffer holds.
    const std::string name = "USB0::0x1::0x2::" + std::string(300, 'L') + "::INSTR";
    const ViSession rm = openManager("instrument " + name + "\n");
    // The 32 bytes beyond the size that callers must provide are there to catch a write past it.
    std::vector<char> desc(VI_FIND_BUFLEN + 32, kGuard);
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    ASSERT_EQ(visa().viFindRsrc(rm, "?*", &list, &count, desc.data()), VI_SUCCESS);
    // The last place in the buffer is kept for the NUL, so one character fewer than its size
    // survives.
    EXPECT_EQ(std::string(desc.data()), name.substr(0, VI_FIND_BUFLEN - 1));
    EXPECT_TRUE(
        std::all_of(desc.begin() + VI_FIND_BUFLEN, desc.end(), [](char b) { return b == kGuard; }));
}

TEST_F(SimVisa, OpenRefusesBadNamesAndAlwaysWritesTheSession)
{
    const ViSession rm =
        openManager(std::string("generic 1\n") + "instrument USB0::0x1::0x2::BUSY::INSTR\n"
                                                 "  open_fails VI_ERROR_RSRC_BUSY\n");
    const struct {
        ViSession rm;
        const char* name;
        ViStatus status;
    } cases[] = {
        {rm, "", VI_ERROR_INV_RSRC_NAME},
        {rm, "garbage", VI_ERROR_RSRC_NFOUND}, // an alias, and none is configured
        {rm, "gar bage", VI_ERROR_INV_RSRC_NAME},
        {rm, "USB0::0x5A5A::0x00FF::SIM0001", VI_SUCCESS},       // the INSTR class is implied
        {rm, "USB::0x5A5A::0x00FF::SIM0001::INSTR", VI_SUCCESS}, // and board 0
        {rm, "USB0::0x5A5A::0x00FF::SIM0001::RAW", VI_ERROR_RSRC_NFOUND},
        {rm, "0USB::0x5A5A::0x00FF::SIM0001::INSTR", VI_ERROR_INV_RSRC_NAME},
        {rm, "USB0::0x5A5A::::SIM0001::INSTR", VI_ERROR_INV_RSRC_NAME},
        {rm, "USB0::0x5A5A::0x00FF::SIM0002::INSTR", VI_ERROR_RSRC_NFOUND},
        {rm, "GPIB0::12::INSTR", VI_ERROR_RSRC_NFOUND},
        {rm, "USB0::0x1::0x2::BUSY::INSTR", VI_ERROR_RSRC_BUSY},
        {rm + 1000, "USB0::0x5A5A::0x00FF::SIM0001::INSTR", VI_ERROR_INV_OBJECT},
        {rm, "usb0::0x5a5a::0x00ff::sim0001::instr", VI_SUCCESS},
        {rm, "USB0::0x5A5A::0x00FF::SIM0001::INSTR", VI_SUCCESS},
    };
    std::vector<ViSession> opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a value that is neither null nor a real session, so that the VI_NULL expected
        // after a refusal must have been written by viOpen.
        ViSession vi = kUntouchedSession;
        EXPECT_EQ(visa().viOpen(c.rm, c.name, VI_NO_LOCK, 0, &vi), c.status);
        if (c.status == VI_SUCCESS) {
            EXPECT_NE(vi, VI_NULL);
            opened.push_back(vi);
        } else {
            EXPECT_EQ(vi, VI_NULL);
        }
    }
    // The four accepted rows are different spellings of the same SIM0001: without its class,
    // without the board number, in lower case and in full.
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(std::set<ViSession>(opened.begin(), opened.end()).size(), opened.size())
        << "the same instrument opened twice is two sessions";
}

TEST_F(SimVisa, SessionsAreCheckedAndClosingTheManagerEndsItsSessionsAndFindList)
{
    const ViSession rm = openManager();
    const ViSession other = openManager();
    const ViSession vi = openInstrument(rm, kDmm);
    const ViSession survivor = openInstrument(other, kDmm);
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = {};
    ASSERT_EQ(visa().viFindRsrc(rm, "USB?*", &list, &count, desc), VI_SUCCESS);
    // Managers, sessions and find lists draw on one numbering, so no two of them may share a
    // value, whatever their kind.
    const std::vector<ViObject> handles = {rm, other, vi, survivor, list};
    EXPECT_THAT(handles, ::testing::Each(::testing::Ne(VI_NULL)));
    EXPECT_EQ(std::set<ViObject>(handles.begin(), handles.end()).size(), handles.size());

    EXPECT_EQ(visa().viClose(VI_NULL), VI_WARN_NULL_OBJECT);
    // A manager is a live object, but not one that can be written to; hence an unsupported
    // operation here and not an invalid object.
    EXPECT_EQ(visaPrintf(visa(), rm, "*IDN?\n"), VI_ERROR_NSUP_OPER);
    // Only the manager is closed. Its session and find list must end with it, while the second
    // manager and its session on the same instrument carry on.
    ASSERT_EQ(visa().viClose(rm), VI_SUCCESS);

    // Every handle that died with rm, and one that never existed.
    char buffer[64];
    ViSession reopened = kUntouchedSession;
    for (const ViObject dead : {rm, vi, list, ViObject{0x7FFFFFF0}}) {
        SCOPED_TRACE(dead);
        EXPECT_EQ(visa().viFindRsrc(dead, "?*", &list, &count, desc), VI_ERROR_INV_OBJECT);
        EXPECT_EQ(visa().viFindNext(dead, desc), VI_ERROR_INV_OBJECT);
        EXPECT_EQ(visa().viOpen(dead, kDmm, VI_NO_LOCK, 0, &reopened), VI_ERROR_INV_OBJECT);
        EXPECT_EQ(visaPrintf(visa(), dead, "*IDN?\n"), VI_ERROR_INV_OBJECT);
        EXPECT_EQ(visaScanf(visa(), dead, "%t", buffer), VI_ERROR_INV_OBJECT);
        EXPECT_EQ(visa().viClose(dead), VI_ERROR_INV_OBJECT);
    }
    EXPECT_EQ(query(survivor, "*IDN?\n"), "Brightbench Labs,BB-3400 Digital Multimeter,DMM0001,"
                                          "1.02\n");

    const ViSession later = openInstrument(other, kDmm);
    // Compared with the highest handle so far, closed ones included. An old handle kept by mistake
    // can then never come to mean a new session.
    EXPECT_GT(later, *std::max_element(handles.begin(), handles.end())) << "handles never reused";
    EXPECT_EQ(visa().viClose(later), VI_SUCCESS);
    // Closing twice is reported as an error, unlike closing VI_NULL, which only warns.
    EXPECT_EQ(visa().viClose(later), VI_ERROR_INV_OBJECT);
}

TEST_F(SimVisa, EachManagerReadsTheConfigurationAnewAndKeepsItsOwnWorld)
{
    const ViSession builtIn = openManager();
    const ViSession custom = openManager("generic 1\n");
    const ViSession dmm = openInstrument(builtIn, kDmm);
    // The answer is left unread on purpose; the last line of the test collects it after other
    // managers have opened.
    send(dmm, "*IDN?\n");

    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = {};
    // The built-in world still has three instruments although the variable has since been pointed
    // at another file.
    EXPECT_EQ(visa().viFindRsrc(builtIn, "?*", &list, &count, desc), VI_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(visa().viFindRsrc(custom, "?*", &list, &count, desc), VI_SUCCESS);
    EXPECT_EQ(count, 1u);
    ViSession vi = kUntouchedSession;
    EXPECT_EQ(visa().viOpen(custom, kDmm, VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);

    // A manager on an empty world leaves the first one's queued answer where it was.
    writeConfig(kQuickTimeout);
    // A time-out line alone configures no instruments, so this manager finds none.
    const ViSession quiet = openManager();
    EXPECT_EQ(visa().viFindRsrc(quiet, "?*", &list, &count, desc), VI_ERROR_RSRC_NFOUND);
    EXPECT_THAT(readUnbounded(dmm).text, HasSubstr("DMM0001"));
}

// --- configuration -------------------------------------------------------------------------

TEST_F(SimVisa, BadConfigurationFailsTheManagerNamingFileLineAndProblem)
{
    const struct {
        const char* text;
        int line;
        // Only a part of the message, so the rest of the wording may change without breaking the
        // test.
        const char* problem;
    } cases[] = {
        {"bogus 1\n", 1, "unknown keyword \"bogus\""},
        {"# fine\n\nidn Maker\n", 3, "idn"},
        {"timeout_ms soon\n", 1, "timeout_ms"},
        {"width_t sometimes\n", 1, "width_t"},
        {"hash_t_count maybe\n", 1, "hash_t_count"},
        {"fail viNothing VI_ERROR_IO\n", 1, "viNothing"},
        {"fail viOpen VI_ERROR_NOPE\n", 1, "VI_ERROR_NOPE"},
        {"fail viOpen VI_ERROR_IO 0\n", 1, "counts from 1"},
        {"instrument not-a-name\n", 1, "not a resource name"},
        {"generic 2\ninstrument USB0::0x5A5A::0x00FF::SIM0002::INSTR\n", 2, "twice"},
        {"instrument USB0::1::2::X::INSTR\n  reply NOSPACE\n", 2, "reply"},
        {"instrument USB0::1::2::X::INSTR\n  block NOSPACE\n", 2, "block needs"},
        {"instrument USB0::1::2::X::INSTR\n  waveform WAV:DATA? 0\n", 2, "waveform needs"},
        {"instrument USB0::1::2::X::INSTR\n  waveform WAV:DATA?\n", 2, "waveform needs"},
        {"instrument USB0::1::2::X::INSTR\n  idn bad \\q escape\n", 2, "\\q"},
        {"instrument USB0::1::2::X::INSTR\r\n  idn \\x4\r\n", 2, "\\x"},
        {"instrument USB0::1::2::X::INSTR\n  open_fails sometimes\n", 2, "sometimes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = writeConfig(c.text);
        ViSession rm = kUntouchedSession;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(visa().viOpenDefaultRM(&rm), VI_ERROR_SYSTEM_ERROR);
        const std::string message = ::testing::internal::GetCapturedStderr();
        // Unlike viOpen, which writes VI_NULL when it fails, a failed viOpenDefaultRM leaves the
        // caller's variable as it was.
        EXPECT_EQ(rm, kUntouchedSession);
        EXPECT_THAT(message, HasSubstr(path + ":" + std::to_string(c.line) + ": "));
        EXPECT_THAT(message, HasSubstr(c.problem));
        // One line feed means one line of output: reading stops at the first problem, and the
        // message ends its line.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
    }

    // Set directly, because configure() would create the file. The harness clears the variable
    // when the test ends.
    setEnvironment("BENCHTALK_SIM_CONFIG", "/nonexistent/sim.conf");
    ViSession rm = kUntouchedSession;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(visa().viOpenDefaultRM(&rm), VI_ERROR_SYSTEM_ERROR);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("/nonexistent/sim.conf: cannot read"));
}

TEST_F(SimVisa, ConfigurationNamesEveryStatusTheLibraryKnows)
{
    // One table names the codes both ways, so whatever a message can show, a configuration
    // can ask for: here the status the README tells users to expect without the udev rule.
    const std::pair<const char*, ViStatus> cases[] = {
        {"VI_ERROR_NPERMISSION", VI_ERROR_NPERMISSION},
        {"VI_ERROR_CONN_LOST", VI_ERROR_CONN_LOST},
        {"VI_ERROR_RSRC_BUSY", VI_ERROR_RSRC_BUSY},
        {"0xBFFF0015", VI_ERROR_TMO},
    };
    for (const auto& [name, status] : cases) {
        SCOPED_TRACE(name);
        const ViSession rm = openManager(std::string("instrument USB0::0x1::0x2::X::INSTR\n") +
                                         "  open_fails " + name + "\n");
        ViSession vi = kUntouchedSession;
        // The instrument is found but refuses to open, so the status returned is the configured
        // one, given either by name or as a hexadecimal number.
        EXPECT_EQ(visa().viOpen(rm, "USB0::0x1::0x2::X::INSTR", VI_NO_LOCK, 0, &vi), status);
        // The text made for a status must parse back to the same status; otherwise a code copied
        // from a message could not be used in a configuration.
        EXPECT_EQ(statusFromText(statusName(status)), status);
    }
}

TEST_F(SimVisa, DocumentedExampleConfigurationLoads)
{
    // The folder macro has to expand to a string literal, since it is joined to the file name at
    // compile time.
    setEnvironment("BENCHTALK_SIM_CONFIG", SIMVISA_EXAMPLES_DIR "/two-instruments.conf");
    const ViSession rm = openManager();
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = {};
    EXPECT_EQ(visa().viFindRsrc(rm, "USB?*", &list, &count, desc), VI_SUCCESS);
    EXPECT_EQ(count, 2u);
    // desc still holds the first of the two names found, so the order of the instruments in the
    // example file matters here.
    EXPECT_EQ(query(openInstrument(rm, desc), "MEAS:FREQ?\n"), "+1.00000E+07\r\n");
}

// --- fault injection -----------------------------------------------------------------------

struct FaultCase {
    // Goes into the configuration's "fail" line as well as the trace, so it must be the exact name
    // of the operation.
    const char* operation;
    // Makes the one call under test on a fresh manager and checks its outputs were left alone.
    std::function<ViStatus(ViSession rm)> call;
};

TEST_F(SimVisa, EveryOperationCanBeMadeToFailAndThenStoresNothing)
{
    constexpr const char* kInstrument = "USB0::0x5A5A::0x00FF::SIM0001::INSTR";
    // Each call prepares what it needs with the other operations, which keep working. The entry
    // for viOpenDefaultRM has none, because that fault strikes before there is a manager to pass
    // in.
    const std::vector<FaultCase> cases = {
        {"viOpenDefaultRM", nullptr},
        {"viFindRsrc",
         [](ViSession rm) {
             ViFindList list = kUntouchedSession;
             ViUInt32 count = 99;
             char desc[VI_FIND_BUFLEN] = "untouched";
             const ViStatus status = visa().viFindRsrc(rm, "?*", &list, &count, desc);
             EXPECT_EQ(list, kUntouchedSession);
             // The count is the exception: it is zeroed even when the search fails, while the list
             // handle and the descriptor keep their values.
             EXPECT_EQ(count, 0u);
             EXPECT_STREQ(desc, "untouched");
             return status;
         }},
        {"viFindNext",
         [](ViSession rm) {
             ViFindList list = VI_NULL;
             ViUInt32 count = 0;
             char desc[VI_FIND_BUFLEN] = {};
             EXPECT_EQ(visa().viFindRsrc(rm, "?*", &list, &count, desc), VI_SUCCESS);
             // The search has just stored a name here; overwriting it makes any write by the
             // failing viFindNext visible.
             std::strcpy(desc, "untouched");
             const ViStatus status = visa().viFindNext(list, desc);
             EXPECT_STREQ(desc, "untouched");
             return status;
         }},
        {"viOpen",
         [](ViSession rm) {
             ViSession vi = kUntouchedSession;
             const ViStatus status = visa().viOpen(rm, kInstrument, VI_NO_LOCK, 0, &vi);
             EXPECT_EQ(vi, VI_NULL);
             return status;
         }},
        {"viClose",
         [](ViSession rm) {
             const ViSession vi = openInstrument(rm, kInstrument);
             const ViStatus status = visa().viClose(vi);
             EXPECT_EQ(query(vi, "*OPC?\n"), "1\n") << "a failed close leaves the session open";
             return status;
         }},
        {"viVPrintf",
         [](ViSession rm) {
             const ViSession vi = openInstrument(rm, kInstrument);
             const ViStatus status = visaPrintf(visa(), vi, "*IDN?\n");
             EXPECT_EQ(readUnbounded(vi).status, VI_ERROR_TMO) << "nothing was sent";
             return status;
         }},
        {"viVScanf",
         [](ViSession rm) {
             const ViSession vi = openInstrument(rm, kInstrument);
             // An answer is waiting, so without the fault the read below would succeed. The
             // failure can then come only from the configuration and not from an empty queue.
             send(vi, "*OPC?\n");
             char buffer[16] = "untouched";
             ViInt32 count = 77;
             const ViStatus status = visaScanf(visa(), vi, "%#t", &count, buffer);
             EXPECT_STREQ(buffer, "untouched");
             EXPECT_EQ(count, 77);
             return status;
         }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.operation);
        // Each fault is configured once by name and once as a number; 0xBFFF00A6 is
        // VI_ERROR_CONN_LOST.
        for (const char* status : {"VI_ERROR_IO", "0xBFFF00A6"}) {
            writeConfig(std::string(kQuickTimeout) + "generic 1\nfail " + c.operation + " " +
                        status + "\n");
            const ViStatus expected =
                std::string(status) == "VI_ERROR_IO" ? VI_ERROR_IO : VI_ERROR_CONN_LOST;
            ViSession rm = kUntouchedSession;
            const ViStatus opened = visa().viOpenDefaultRM(&rm);
            if (c.call == nullptr) {
                EXPECT_EQ(opened, expected);
                EXPECT_EQ(rm, kUntouchedSession);
                // No manager was opened in this case, so there is nothing to call or close.
                continue;
            }
            ASSERT_EQ(opened, VI_SUCCESS);
            EXPECT_EQ(c.call(rm), expected);
            // This manager was opened directly and not through openManager(), so TearDown doesn't
            // know of it.
            visa().viClose(rm);
        }
    }
}

TEST_F(SimVisa, NumberedFaultFailsOnlyThatCallOfThisManager)
{
    // The number after the status picks the call that fails, counting from 1 for each operation.
    // Here the first open and the second read fail, and the others go through.
    const std::string config = "generic 1\nfail viVScanf VI_ERROR_CONN_LOST 2\n"
                               "fail viOpen VI_ERROR_RSRC_BUSY 1\n";
    const ViSession rm = openManager(config);
    ViSession vi = kUntouchedSession;
    const char* name = "USB0::0x5A5A::0x00FF::SIM0001::INSTR";
    EXPECT_EQ(visa().viOpen(rm, name, VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_BUSY);
    vi = openInstrument(rm, name);
    // Three answers are queued, enough for the third read to succeed whether or not the failed one
    // uses up an answer.
    send(vi, "*OPC?\n*OPC?\n*OPC?\n");
    EXPECT_EQ(readUnbounded(vi).status, VI_SUCCESS);
    EXPECT_EQ(readUnbounded(vi).status, VI_ERROR_CONN_LOST);
    EXPECT_EQ(readUnbounded(vi).status, VI_SUCCESS);

    // A new manager reads the file again and counts from the start.
    const ViSession again = openManager(config);
    // The first manager has already used up its fault on viOpen; failing here again shows that the
    // count belongs to the manager.
    EXPECT_EQ(visa().viOpen(again, name, VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_BUSY);
}

// --- call log -------------------------------------------------------------------------------

TEST_F(SimVisa, LogHasOneExactLinePerCall)
{
    const ViSession rm = openManager(std::string(kQuickTimeout) +
                                     "instrument USB0::0x1::0x2::A::INSTR\n"
                                     "instrument USB0::0x1::0x2::B::INSTR\n  idn B%\\n\n");
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = {};
    visa().viFindRsrc(rm, "USB?*", &list, &count, desc);
    visa().viFindNext(list, desc);
    // The list has two entries, so this call fails and leaves B's name in desc, which is the
    // instrument opened next. Its log line has an empty data field.
    visa().viFindNext(list, desc);
    const ViSession vi = openInstrument(rm, desc);
    // Text and line feed are passed apart so that the log's two fields differ: fmt holds the
    // format as given, data the message after substitution.
    visaPrintf(visa(), vi, "%s\n", "*IDN?");
    char buffer[202];
    ViInt32 limit = 201;
    visaScanf(visa(), vi, "%#t", &limit, buffer);
    // The only answer has been read, so this call waits out the short time-out and is logged with
    // no data.
    visaScanf(visa(), vi, "%t", buffer);
    visa().viClose(vi);
    visa().viClose(rm);
    visa().viClose(VI_NULL);

    // Names, formats and data are logged in hex, so blanks and line feeds inside them can't break
    // a line into extra words or lines.
    const std::string a = hex("USB0::0x1::0x2::A::INSTR");
    const std::string b = hex("USB0::0x1::0x2::B::INSTR");
    // Handles are logged in decimal. They are taken from the calls above because their values
    // depend on which tests ran before in the same process.
    const auto n = [](ViObject handle) { return std::to_string(handle); };
    const std::vector<std::string> expected = {
        "viOpenDefaultRM out=" + n(rm) + " status=VI_SUCCESS",
        "viFindRsrc vi=" + n(rm) + " expr=" + hex("USB?*") + " out=" + n(list) +
            " count=2 data=" + a + " status=VI_SUCCESS",
        "viFindNext vi=" + n(list) + " data=" + b + " status=VI_SUCCESS",
        "viFindNext vi=" + n(list) + " data= status=VI_ERROR_RSRC_NFOUND",
        "viOpen vi=" + n(rm) + " data=" + b + " out=" + n(vi) + " status=VI_SUCCESS",
        "viVPrintf vi=" + n(vi) + " fmt=" + hex("%s\n") + " data=" + hex("*IDN?\n") +
            " status=VI_SUCCESS",
        "viVScanf vi=" + n(vi) + " fmt=" + hex("%#t") + " data=" + hex("B%\n") +
            " status=VI_SUCCESS",
        "viVScanf vi=" + n(vi) + " fmt=" + hex("%t") + " data= status=VI_ERROR_TMO",
        "viClose vi=" + n(vi) + " status=VI_SUCCESS",
        "viClose vi=" + n(rm) + " status=VI_SUCCESS",
        "viClose vi=0 status=VI_WARN_NULL_OBJECT",
    };
    // Compares the complete list, so an extra line, a missing one or a changed order fails as
    // well. The eleven calls made above give eleven lines.
    EXPECT_EQ(logLines(), expected);
}

} // namespace
