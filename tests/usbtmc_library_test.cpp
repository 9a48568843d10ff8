// The USBTMC backend as other VISA clients see it, loaded by the real loader from the shared
// library, and as the app sees it, built in. With no instrument on the bus these are the
// answers a user gets; the guest test drives the rest on a real USB stack.
#include "discovery.h"
#include "instrument_table.h"
#include "usbtmc_visa.h"
#include "visa_loader.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// No instrument has this name, so the answers hold on a machine with USB devices as well.
constexpr const char* kAbsentName = "USB0::0x0000::0x0000::BENCHTALK-ABSENT::INSTR";

class UsbtmcLibrary : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
        ASSERT_EQ(visa().viOpenDefaultRM(&m_resourceManager), VI_SUCCESS);
        ASSERT_NE(m_resourceManager, VI_NULL);
    }
    void TearDown() override
    {
        if (m_resourceManager != VI_NULL) {
            visa().viClose(m_resourceManager);
        }
    }

    const VisaFunctions& visa() const { return m_loaded.library->functions(); }

    VisaLoadResult m_loaded = loadVisaLibraryFrom({BENCHTALK_USBTMC_LIBRARY});
    ViSession m_resourceManager = VI_NULL;
};

TEST_F(UsbtmcLibrary, SearchThatMatchesNothingReportsCountZero)
{
    ViFindList list = 99;
    ViUInt32 count = 99;
    std::array<ViChar, VI_FIND_BUFLEN> desc{};
    EXPECT_EQ(visa().viFindRsrc(m_resourceManager, kAbsentName, &list, &count, desc.data()),
              VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, VI_NULL);
}

TEST_F(UsbtmcLibrary, RefusesExpressionsOutsideItsLanguage)
{
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    std::array<ViChar, VI_FIND_BUFLEN> desc{};
    for (const char* expression : {"USB[0-9]*", "", "USB?*{VI_ATTR_MANF_ID==0x1234}"}) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(visa().viFindRsrc(m_resourceManager, expression, &list, &count, desc.data()),
                  VI_ERROR_INV_EXPR);
    }
}

TEST_F(UsbtmcLibrary, OpenOfAnUnknownOrMalformedNameFailsAndLeavesNoSession)
{
    const std::pair<const char*, ViStatus> cases[] = {
        {kAbsentName, VI_ERROR_RSRC_NFOUND},
        {"ASRL1::INSTR", VI_ERROR_RSRC_NFOUND},
        {"not a resource", VI_ERROR_INV_RSRC_NAME},
    };
    for (const auto& [name, status] : cases) {
        SCOPED_TRACE(name);
        ViSession session = 1234;
        EXPECT_EQ(visa().viOpen(m_resourceManager, name, VI_NO_LOCK, 0, &session), status);
        EXPECT_EQ(session, VI_NULL);
    }
}

TEST_F(UsbtmcLibrary, HandlesThatAreNotInstrumentSessionsAreRefused)
{
    std::array<char, 8> buffer{};
    EXPECT_EQ(visaPrintf(visa(), m_resourceManager, "*IDN?\n"), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(visaScanf(visa(), m_resourceManager, "%t", buffer.data()), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(visaPrintf(visa(), 0x7FFF'FFFF, "*IDN?\n"), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(visa().viClose(VI_NULL), VI_WARN_NULL_OBJECT);
    EXPECT_EQ(visa().viClose(0x7FFF'FFFF), VI_ERROR_INV_OBJECT);
}

TEST_F(UsbtmcLibrary, ClosedResourceManagerIsGoneAndOthersStay)
{
    ViSession second = VI_NULL;
    ASSERT_EQ(visa().viOpenDefaultRM(&second), VI_SUCCESS);
    EXPECT_NE(second, m_resourceManager);

    ASSERT_EQ(visa().viClose(second), VI_SUCCESS);
    ViSession session = VI_NULL;
    EXPECT_EQ(visa().viOpen(second, kAbsentName, VI_NO_LOCK, 0, &session), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(visa().viClose(second), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(visa().viOpen(m_resourceManager, kAbsentName, VI_NO_LOCK, 0, &session),
              VI_ERROR_RSRC_NFOUND);
}

TEST(UsbtmcBuiltIn, DiscoveryWithNoInstrumentListsNoDevice)
{
    const VisaFunctions& visa = usbtmcVisaFunctions();
    ViSession probe = VI_NULL;
    ASSERT_EQ(visa.viOpenDefaultRM(&probe), VI_SUCCESS);
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    std::array<ViChar, VI_FIND_BUFLEN> desc{};
    const ViStatus found = visa.viFindRsrc(probe, "USB?*", &list, &count, desc.data());
    visa.viClose(probe);
    if (found == VI_SUCCESS) {
        GTEST_SKIP() << "a USB instrument is attached: " << desc.data();
    }

    InstrumentTable table;
    EXPECT_EQ(discoverInstruments(&visa, table), std::vector<std::string>{"No Device!"});
    closeSessions(&visa, table);
}

} // namespace
