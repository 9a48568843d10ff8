// The VISA core over a transport of the test's own: what crosses the C boundary when the
// transport fails or throws, and how a connection's answer reaches the caller.
#include "resource_names.h"
#include "visa_entry_points.h"

#include <gtest/gtest.h>

#include <array>
#include <new>
#include <stdexcept>
#include <string>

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
    ViStatus write(std::string_view bytes, bool) override
    {
        script.written += bytes;
        m_pending = script.answer;
        return VI_SUCCESS;
    }
    ReadResult read(std::size_t maxBytes) override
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

} // namespace
