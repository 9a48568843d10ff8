// The Windows path end to end: the real loader finds the stand-in VISA32.DLL in this
// program's folder, resolves the seven operations by ordinal, and the instrument operations
// run discovery, SEND, READ and close on it.
#include "command.h"
#include "discovery.h"
#include "sim_harness.h"
#include "visa_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace {

const std::string kMeter = "USB0::0x5A5A::0x0101::DMM0001::INSTR";
const std::string kSupply = "USB0::0x5A5A::0x0303::PSU0001::INSTR";

// A null module gives the running program's own path. The returned length leaves out the
// terminating null, so the resize drops the unused tail of the buffer; on failure the length is 0
// and the path comes back empty.
std::filesystem::path moduleFile(HMODULE module)
{
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(module, path.data(), MAX_PATH);
    path.resize(length);
    return path;
}

std::string hex(const std::string& bytes)
{
    return SimHarness::hex(bytes);
}

using LoggedCall = SimCall;

class Visa32Test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Each test loads the library afresh. A fatal failure here keeps the test body from
        // running, which is what lets visa() dereference m_loaded.library without a check.
        m_loaded = loadVisaLibrary();
        ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
    }

    // Read by the library at the next viOpenDefaultRM.
    void configure(const std::string& text) { m_harness.configure(text); }

    std::vector<LoggedCall> loggedCalls(const std::string& operation) const
    {
        return m_harness.calls(operation);
    }

    const VisaFunctions* visa() const { return &m_loaded.library->functions(); }

    InstrumentTable table;

  private:
    // Declared before m_loaded, so it is built first and destroyed last: the harness outlives the
    // load result.
    SimHarness m_harness{"visa32"};
    VisaLoadResult m_loaded;
};

TEST_F(Visa32Test, IsLoadedFromTheProgramsOwnFolder)
{
    HMODULE loaded = GetModuleHandleW(L"VISA32.DLL");
    ASSERT_NE(loaded, nullptr);
    // equivalent() asks whether both paths lead to the same folder on disk, so a difference in
    // case or spelling does not matter.
    EXPECT_TRUE(std::filesystem::equivalent(moduleFile(loaded).parent_path(),
                                            moduleFile(nullptr).parent_path()))
        << moduleFile(loaded);
}

// By ordinal and nothing else: no name, plain or decorated the way a 32-bit build decorates
// __stdcall functions (_viOpen@20), that a caller could bind to instead.
TEST_F(Visa32Test, ExportsOrdinalsOnlyAndNoNames)
{
    HMODULE loaded = GetModuleHandleW(L"VISA32.DLL");
    ASSERT_NE(loaded, nullptr);
    // A module handle is the address the image is mapped at. The offsets in its headers count from
    // there, so the export table can be read straight from memory.
    const auto* base = reinterpret_cast<const BYTE*>(loaded);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(directory.VirtualAddress, 0u);
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    EXPECT_EQ(exports->NumberOfNames, 0u);
    // The base is the ordinal of the table's first slot: viOpen, ordinal 131, sits at index 131 -
    // 129 = 2.
    EXPECT_EQ(exports->Base, 129u);

    // The number after @ is the size of the arguments in bytes: viOpen takes five 4-byte words,
    // hence 20, and viVScanf three, hence 12.
    for (const char* name : {"viOpen", "_viOpen@20", "viOpen@20", "viVScanf", "_viVScanf@12"}) {
        EXPECT_EQ(GetProcAddress(loaded, name), nullptr) << name;
    }
}

TEST_F(Visa32Test, DiscoverySendReadAndCloseGoThroughTheOrdinals)
{
    configure("timeout_ms 50\n"
              "instrument " +
              kMeter +
              "\nidn METER,1\\n\n"
              "reply MEAS? +1.5E+00\\n\n"
              "instrument " +
              kSupply + "\nidn SUPPLY,2\\n\n");

    EXPECT_THAT(discoverInstruments(visa(), table), ElementsAre("METER,1\n", "SUPPLY,2\n"));
    // The index of the last instrument, not the count: two found gives 1.
    EXPECT_EQ(table.lastIndex, 1);

    EXPECT_EQ(sendCommand(visa(), table, 0, "  MEAS?  "), "");
    EXPECT_EQ(readResponse(visa(), table, 0), "+1.5E+00\n");
    closeSessions(visa(), table);

    const auto writes = loggedCalls("viVPrintf");
    // Discovery writes one identity query to each of the two instruments, so the command is the
    // third write, at index 2. Its blanks are trimmed and a line feed is added.
    ASSERT_THAT(writes, SizeIs(3));
    EXPECT_TRUE(writes[2].has("vi=" + std::to_string(table.sessions[0])));
    EXPECT_TRUE(writes[2].has("data=" + hex("MEAS?\n"))) << writes[2].line;

    // Both slots in ascending order, then the resource manager.
    const auto closes = loggedCalls("viClose");
    // The handles are compared after closeSessions, so this relies on the table still holding
    // them.
    ASSERT_THAT(closes, SizeIs(3));
    EXPECT_TRUE(closes[0].has("vi=" + std::to_string(table.sessions[0])));
    EXPECT_TRUE(closes[1].has("vi=" + std::to_string(table.sessions[1])));
    EXPECT_TRUE(closes[2].has("vi=" + std::to_string(table.defaultRM)));
}

TEST_F(Visa32Test, NothingFoundListsNoDeviceAndStillClosesSlotZero)
{
    configure("timeout_ms 50\n");

    EXPECT_THAT(discoverInstruments(visa(), table), ElementsAre("No Device!"));
    closeSessions(visa(), table);

    EXPECT_THAT(loggedCalls("viFindNext"), SizeIs(0));
    // Slot zero and the resource manager, although no instrument was opened.
    EXPECT_THAT(loggedCalls("viClose"), SizeIs(2));
}

// Wine gives code page 1252 under LC_ALL=C.UTF-8, which the test registers.
TEST_F(Visa32Test, TextCrossesAsTheAnsiCodePage)
{
    if (GetACP() != 1252) {
        GTEST_SKIP() << "written for code page 1252, not " << GetACP();
    }
    configure("timeout_ms 50\n"
              "instrument " +
              kMeter +
              "\nidn METER\\n\n"
              "reply UNIT? 5 \\xB5V\\n\n");
    discoverInstruments(visa(), table);

    sendCommand(visa(), table, 0, "VOLT 5\xC2\xB5");
    sendCommand(visa(), table, 0, "UNIT?");
    EXPECT_EQ(readResponse(visa(), table, 0), "5 \xC2\xB5V\n");

    const auto writes = loggedCalls("viVPrintf");
    // One identity query and two commands, so VOLT is at index 1. Its two UTF-8 bytes C2 B5 go out
    // as the single byte B5.
    ASSERT_THAT(writes, SizeIs(3));
    EXPECT_TRUE(writes[1].has("data=" + hex("VOLT 5\xB5\n"))) << writes[1].line;
}

} // namespace
