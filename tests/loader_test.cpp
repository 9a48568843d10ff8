// The run-time loader on real shared libraries: one that is missing, ones that lack an
// operation.
#include "visa_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// The loader tries the names in order and gathers one reason for each into a single error text.
// "No such file" is the dynamic loader's own wording for the missing files.
TEST(VisaLoader, MissingLibraryNamesEveryFileTriedAndTheReason)
{
    const VisaLoadResult result =
        loadVisaLibraryFrom({"libbenchtalk-absent.so", "libbenchtalk-absent.so.0"});

    EXPECT_EQ(result.library, nullptr);
    EXPECT_THAT(result.error, AllOf(HasSubstr("cannot load libbenchtalk-absent.so: "),
                                    HasSubstr("cannot load libbenchtalk-absent.so.0: "),
                                    HasSubstr("No such file")));
}

TEST(VisaLoader, LibraryLackingAnOperationIsRefusedNamingIt)
{
    const VisaLoadResult result = loadVisaLibraryFrom({"libbenchtalk-partial-visa.so"});

    EXPECT_EQ(result.library, nullptr);
    // The error must carry both the file and the operation, so a user can tell which library was
    // refused and why.
    EXPECT_THAT(result.error, AllOf(HasSubstr("libbenchtalk-partial-visa.so"),
                                    HasSubstr("VISA operation viVScanf not found")));
}

TEST(VisaLoader, LibraryLackingAnOperationGivesWayToTheNextName)
{
    const VisaLoadResult result =
        loadVisaLibraryFrom({BENCHTALK_INCOMPLETE_LIBRARY, BENCHTALK_HOSTILE_LIBRARY});

    // A fatal assertion, because the next lines dereference the library.
    ASSERT_NE(result.library, nullptr) << result.error;
    EXPECT_EQ(result.library->fileName(), BENCHTALK_HOSTILE_LIBRARY);
    // The first name lacked an operation, but that is reported only when no later name can be
    // used, so a success leaves this empty.
    EXPECT_EQ(result.unusable, "");
}

TEST(VisaLoader, NoUsableLibraryNamesTheOneFoundAndWhatItLacks)
{
    const VisaLoadResult result =
        loadVisaLibraryFrom({"libbenchtalk-absent.so", BENCHTALK_INCOMPLETE_LIBRARY});

    EXPECT_EQ(result.library, nullptr);
    // The macro is a string literal, so the compiler joins it to the text that follows. The absent
    // file does not count as unusable, since it was never found.
    EXPECT_EQ(result.unusable, BENCHTALK_INCOMPLETE_LIBRARY " unusable: no viFindNext");
    EXPECT_THAT(result.error, AllOf(HasSubstr("cannot load libbenchtalk-absent.so: "),
                                    HasSubstr("VISA operation viFindNext not found")));
}

TEST(VisaLoader, FindsTheLibraryThroughTheLoadersSearchPath)
{
    // No list of names is given here, so the process's library search path must lead to a
    // libvisa.so.
    const VisaLoadResult result = loadVisaLibrary();

    ASSERT_NE(result.library, nullptr) << result.error;
    EXPECT_EQ(result.library->fileName(), "libvisa.so");
    const VisaFunctions& visa = result.library->functions();
    // The entries have different function pointer types; casting each to const void* lets one list
    // and one loop hold them.
    for (const void* entry :
         {reinterpret_cast<const void*>(visa.viOpenDefaultRM),
          reinterpret_cast<const void*>(visa.viFindRsrc),
          reinterpret_cast<const void*>(visa.viFindNext),
          reinterpret_cast<const void*>(visa.viOpen), reinterpret_cast<const void*>(visa.viClose),
          reinterpret_cast<const void*>(visa.viVPrintf),
          reinterpret_cast<const void*>(visa.viVScanf)}) {
        EXPECT_NE(entry, nullptr);
    }
}

} // namespace
