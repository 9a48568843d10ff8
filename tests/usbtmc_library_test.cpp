// The USBTMC backend's table as the app uses it when no VISA library loads (linked in here),
// with no instrument on the bus. What other VISA clients see of the shared library is the
// contract table's (visa_contract_test); the guest test drives the rest on a real USB stack.
#include "discovery.h"
#include "instrument_table.h"
#include "library_server.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(UsbtmcBuiltIn, DiscoveryWithNoInstrumentListsNoDevice)
{
    const VisaFunctions& visa = libraryVisaFunctions();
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
