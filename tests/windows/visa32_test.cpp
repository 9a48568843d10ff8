// The Windows path end to end: the real loader finds the stand-in VISA32.DLL in this
// program's folder, resolves the seven operations by ordinal, and the instrument operations
// run discovery, SEND, READ and close on it.
#include "command.h"
#include "discovery.h"
#include "visa_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace {

const std::string kMeter = "USB0::0x5A5A::0x0101::DMM0001::INSTR";
const std::string kSupply = "USB0::0x5A5A::0x0303::PSU0001::INSTR";

std::filesystem::path moduleFile(HMODULE module)
{
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(module, path.data(), MAX_PATH);
    path.resize(length);
    return path;
}

std::string hex(const std::string& bytes)
{
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        constexpr const char* kDigits = "0123456789abcdef";
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// One line of the simulated library's call log: the operation and its key=value fields.
struct LoggedCall {
    std::string operation;
    std::string line;

    bool has(const std::string& field) const
    {
        return (" " + line + " ").find(" " + field + " ") != std::string::npos;
    }
};

class Visa32Test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_loaded = loadVisaLibrary();
        ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
        m_folder = std::filesystem::temp_directory_path() /
                   ("benchtalk-visa32-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(m_folder);
        m_log = m_folder / "calls.log";
        std::filesystem::remove(m_log);
        _putenv_s("BENCHTALK_SIM_LOG", m_log.string().c_str());
    }

    void TearDown() override
    {
        // An empty value removes the variable.
        _putenv_s("BENCHTALK_SIM_LOG", "");
        _putenv_s("BENCHTALK_SIM_CONFIG", "");
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Read by the library at the next viOpenDefaultRM.
    void configure(const std::string& text)
    {
        const auto path = m_folder / "sim.conf";
        std::ofstream(path, std::ios::binary) << text;
        _putenv_s("BENCHTALK_SIM_CONFIG", path.string().c_str());
    }

    std::vector<LoggedCall> loggedCalls(const std::string& operation) const
    {
        std::vector<LoggedCall> calls;
        std::ifstream log(m_log);
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            LoggedCall call;
            words >> call.operation;
            call.line = line;
            if (call.operation == operation) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    const VisaFunctions* visa() const { return &m_loaded.library->functions(); }

    InstrumentTable table;

  private:
    VisaLoadResult m_loaded;
    std::filesystem::path m_folder;
    std::filesystem::path m_log;
};

TEST_F(Visa32Test, IsLoadedFromTheProgramsOwnFolder)
{
    HMODULE loaded = GetModuleHandleW(L"VISA32.DLL");
    ASSERT_NE(loaded, nullptr);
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
    const auto* base = reinterpret_cast<const BYTE*>(loaded);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(directory.VirtualAddress, 0u);
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    EXPECT_EQ(exports->NumberOfNames, 0u);
    EXPECT_EQ(exports->Base, 129u);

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
    EXPECT_EQ(table.lastIndex, 1);

    EXPECT_EQ(sendCommand(visa(), table, 0, "  MEAS?  "), "");
    EXPECT_EQ(readResponse(visa(), table, 0), "+1.5E+00\n");
    closeSessions(visa(), table);

    const auto writes = loggedCalls("viVPrintf");
    ASSERT_THAT(writes, SizeIs(3));
    EXPECT_TRUE(writes[2].has("vi=" + std::to_string(table.sessions[0])));
    EXPECT_TRUE(writes[2].has("data=" + hex("MEAS?\n"))) << writes[2].line;

    // Both slots in ascending order, then the resource manager.
    const auto closes = loggedCalls("viClose");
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
    ASSERT_THAT(writes, SizeIs(3));
    EXPECT_TRUE(writes[1].has("data=" + hex("VOLT 5\xB5\n"))) << writes[1].line;
}

} // namespace
