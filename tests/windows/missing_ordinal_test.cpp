// A VISA32.DLL beside this program that lacks viOpen's ordinal, 131: a gap in the middle of
// its export table, which still has a slot for it.
#include "visa_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

TEST(MissingOrdinal, IsRefusedNamingTheOperationAndItsOrdinal)
{
    const VisaLoadResult result = loadVisaLibrary();

    EXPECT_EQ(result.library, nullptr);
    EXPECT_THAT(result.error,
                AllOf(HasSubstr("VISA32.DLL"), HasSubstr("VISA operation viOpen not found"),
                      HasSubstr("ordinal 131"), Not(HasSubstr("cannot load"))));
    // Refused libraries are not kept loaded.
    EXPECT_EQ(GetModuleHandleW(L"VISA32.DLL"), nullptr);
}

} // namespace
