// The VISA core over a transport of the test's own: what crosses the C boundary when the
// transport fails or throws, and how a connection's answer reaches the caller.
#include "resource_names.h"
#include "visa_entry_points.h"
#include "visa_extended_api.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Failure { None, Throws, ThrowsBadAlloc, Refuses };

// One instrument that answers every write with a fixed text, or fails as told.
struct Script {
    Failure openBus = Failure::None;
    Failure read = Failure::None;
    std::string answer = "ANSWER,1\n";
    std::string written;
};

Script script;

void failAs(Failure failure)
{
    if (failure == Failure::Throws) {
        throw std::runtime_error("transport broke");
    }
    if (failure == Failure::ThrowsBadAlloc) {
        throw std::bad_alloc();
    }
}

class ScriptedConnection : public InstrumentConnection {
  public:
    InstrumentDescription describe() const override
    {
        InstrumentDescription description;
        description.resourceName = "TEST0::1::INSTR";
        return description;
    }
    ViStatus clear(std::chrono::milliseconds) override { return VI_SUCCESS; }
    ViStatus write(std::string_view bytes, bool, std::chrono::milliseconds) override
    {
        script.written += bytes;
        m_pending = script.answer;
        return VI_SUCCESS;
    }
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds) override
    {
        failAs(script.read);
        if (script.read == Failure::Refuses) {
            return {VI_ERROR_IO, {}};
        }
        ReadResult result{VI_SUCCESS, m_pending.substr(0, maxBytes)};
        m_pending.erase(0, maxBytes);
        result.status = m_pending.empty() ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
        return result;
    }

  private:
    std::string m_pending;
};

class ScriptedBus : public Bus {
  public:
    std::vector<std::string> resourceNames() override { return {"TEST0::1::INSTR"}; }
    OpenedConnection open(std::string_view name) override
    {
        if (!sameResource(name, "TEST0::1::INSTR")) {
            return {VI_ERROR_RSRC_NFOUND, nullptr};
        }
        return {VI_SUCCESS, std::make_unique<ScriptedConnection>()};
    }
};

class ScriptedTransport : public Transport {
  public:
    OpenedBus openBus() override
    {
        failAs(script.openBus);
        if (script.openBus == Failure::Refuses) {
            return {VI_ERROR_SYSTEM_ERROR, nullptr};
        }
        return {VI_SUCCESS, std::make_unique<ScriptedBus>()};
    }
};

VisaServer& scriptedServer()
{
    static VisaServer server(std::make_unique<ScriptedTransport>(), nullptr);
    return server;
}

const VisaFunctions& visa = VisaEntryPoints<scriptedServer>::functions;
using Server = VisaEntryPoints<scriptedServer>;

class VisaServerTest : public ::testing::Test {
  protected:
    void SetUp() override { script = Script{}; }
    void TearDown() override
    {
        if (m_rm != VI_NULL) {
            visa.viClose(m_rm);
        }
    }

    ViSession openInstrument()
    {
        EXPECT_EQ(visa.viOpenDefaultRM(&m_rm), VI_SUCCESS);
        ViSession vi = VI_NULL;
        EXPECT_EQ(visa.viOpen(m_rm, "test0::1", VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        return vi;
    }

    ViSession m_rm = VI_NULL;
};

TEST_F(VisaServerTest, NoExceptionCrossesTheCBoundary)
{
    const struct {
        Failure failure;
        ViStatus openStatus; // viOpenDefaultRM when making the bus fails so
        ViStatus readStatus; // viVScanf when the read fails so
    } cases[] = {
        {Failure::Throws, VI_ERROR_SYSTEM_ERROR, VI_ERROR_SYSTEM_ERROR},
        {Failure::ThrowsBadAlloc, VI_ERROR_ALLOC, VI_ERROR_ALLOC},
        {Failure::Refuses, VI_ERROR_SYSTEM_ERROR, VI_ERROR_IO},
    };
    for (const auto& c : cases) {
        script.openBus = c.failure;
        ViSession rm = 77;
        EXPECT_EQ(visa.viOpenDefaultRM(&rm), c.openStatus);
        EXPECT_EQ(rm, 77u) << "a failed call leaves the variable";

        script.openBus = Failure::None;
        const ViSession vi = openInstrument();
        script.read = c.failure;
        ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
        std::array<char, 16> buffer{'x', '\0'};
        EXPECT_EQ(visaScanf(visa, vi, "%t", buffer.data()), c.readStatus);
        EXPECT_STREQ(buffer.data(), "x") << "a failed read stores nothing";
        script.read = Failure::None;
        EXPECT_EQ(visa.viClose(m_rm), VI_SUCCESS) << "the lock was given back";
        m_rm = VI_NULL;
    }
}

TEST_F(VisaServerTest, ConnectionsAnswerKeepsWhatTheBoundCutOff)
{
    const ViSession vi = openInstrument();
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\\n"), VI_SUCCESS);
    EXPECT_EQ(script.written, "Q?\n");
    std::array<char, 16> buffer{};
    EXPECT_EQ(visaScanf(visa, vi, "%6t", buffer.data()), VI_SUCCESS_MAX_CNT);
    EXPECT_STREQ(buffer.data(), "ANSWER");
    EXPECT_EQ(visaScanf(visa, vi, "%t", buffer.data()), VI_SUCCESS);
    EXPECT_STREQ(buffer.data(), ",1\n");
}

struct ReadStep {
    ViUInt32 count;
    ViStatus status;
    const char* data;
};

struct ReadCase {
    const char* name;
    const char* answer;
    bool termCharEnabled;
    bool suppressEnd;
    std::vector<ReadStep> reads;
};

TEST_F(VisaServerTest, ReadsStopAtEndTermCharOrCountAndKeepTheRest)
{
    const ReadCase cases[] = {
        {"up to END", "A\nB\n", false, false, {{64, VI_SUCCESS, "A\nB\n"}}},
        {"term char first",
         "A\nB\n",
         true,
         false,
         {{64, VI_SUCCESS_TERM_CHAR, "A\n"}, {64, VI_SUCCESS, "B\n"}}},
        {"count first",
         "ABCDEF\n",
         true,
         false,
         {{2, VI_SUCCESS_MAX_CNT, "AB"}, {3, VI_SUCCESS_MAX_CNT, "CDE"}, {9, VI_SUCCESS, "F\n"}}},
        {"count ends on the term char",
         "AB\nC\n",
         true,
         false,
         {{3, VI_SUCCESS_TERM_CHAR, "AB\n"}, {2, VI_SUCCESS, "C\n"}}},
        {"END wins over the term char with it", "AB\n", true, false, {{3, VI_SUCCESS, "AB\n"}}},
        {"END suppressed: the count ends it",
         "AB\n",
         false,
         true,
         {{3, VI_SUCCESS_MAX_CNT, "AB\n"}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        script.answer = c.answer;
        const ViSession vi = openInstrument();
        ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termCharEnabled), VI_SUCCESS);
        ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, c.suppressEnd), VI_SUCCESS);
        ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
        for (const ReadStep& step : c.reads) {
            std::array<ViUInt8, 64> buffer{};
            ViUInt32 got = 99;
            EXPECT_EQ(Server::viRead(vi, buffer.data(), step.count, &got), step.status);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got), step.data);
        }
        visa.viClose(m_rm);
        m_rm = VI_NULL;
    }
}

TEST_F(VisaServerTest, RawAndFormattedReadsTakeFromOneBuffer)
{
    script.answer = "A\nB\n";
    const ViSession vi = openInstrument();
    ASSERT_EQ(Server::viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
    std::array<ViUInt8, 8> raw{};
    ViUInt32 got = 0;
    ASSERT_EQ(Server::viRead(vi, raw.data(), raw.size(), &got), VI_SUCCESS_TERM_CHAR);
    std::array<char, 8> text{};
    EXPECT_EQ(visaScanf(visa, vi, "%t", text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "B\n") << "the formatted read goes on where the raw one stopped";
}

TEST_F(VisaServerTest, FlushOfTheReadBufferReadsOnToTheEnd)
{
    script.answer = "ABCDEFGH\n";
    const ViSession vi = openInstrument();
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
    std::array<ViUInt8, 8> buffer{};
    ViUInt32 got = 0;
    ASSERT_EQ(Server::viRead(vi, buffer.data(), 2, &got), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(Server::viFlush(vi, VI_READ_BUF), VI_SUCCESS);
    script.answer = "NEXT\n";
    ASSERT_EQ(visaPrintf(visa, vi, "Q?\n"), VI_SUCCESS);
    ASSERT_EQ(Server::viRead(vi, buffer.data(), buffer.size(), &got), VI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got), "NEXT\n");
    EXPECT_EQ(Server::viFlush(vi, VI_READ_BUF | VI_READ_BUF_DISCARD), VI_ERROR_INV_MASK);
    EXPECT_EQ(Server::viFlush(vi, 0), VI_ERROR_INV_MASK);
}

TEST_F(VisaServerTest, ALockWaitedForIsGrantedAsSoonAsAnotherThreadUnlocks)
{
    const ViSession holder = openInstrument();
    ViSession waiter = VI_NULL;
    ASSERT_EQ(visa.viOpen(m_rm, "TEST0::1::INSTR", VI_NO_LOCK, 0, &waiter), VI_SUCCESS);
    ASSERT_EQ(Server::viLock(holder, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);

    // The waiter's wait must not hold the library, or the holder could never unlock.
    std::thread unlocker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(Server::viUnlock(holder), VI_SUCCESS);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Server::viLock(waiter, VI_EXCLUSIVE_LOCK, 20000, nullptr, nullptr), VI_SUCCESS);
    const auto waited = std::chrono::steady_clock::now() - start;
    unlocker.join();
    EXPECT_LT(waited, std::chrono::seconds(10)) << "granted at the unlock, not at the time-out";
    EXPECT_EQ(Server::viWrite(holder, reinterpret_cast<ViConstBuf>("X"), 1, nullptr),
              VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(visa.viClose(waiter), VI_SUCCESS);
    EXPECT_EQ(Server::viWrite(holder, reinterpret_cast<ViConstBuf>("X"), 1, nullptr), VI_SUCCESS)
        << "closing the holding session released its lock";
}

} // namespace
