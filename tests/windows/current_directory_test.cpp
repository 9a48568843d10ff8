// Run with a VISA32.DLL in the current directory and none beside the program: the loader
// must not take it, or anyone who can write to a working folder could plant one.
#include "visa_loader.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

namespace {

TEST(CurrentDirectory, AVisa32DllThereIsNotLoaded)
{
    ASSERT_TRUE(std::filesystem::exists("VISA32.DLL"))
        << "the test runs in the folder that holds it";

    const VisaLoadResult result = loadVisaLibrary();

    EXPECT_EQ(result.library, nullptr);
    EXPECT_EQ(result.error, "cannot load VISA32.DLL: Windows error 126");

    // The plain search order does look here, so the refusal above is the loader's doing.
    HMODULE planted = LoadLibraryW(L"VISA32.DLL");
    EXPECT_NE(planted, nullptr);
    if (planted != nullptr) {
        FreeLibrary(planted);
    }
}

} // namespace
