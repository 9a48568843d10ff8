// The device numbers file: numbers kept across runs and replugs, the lowest free number for a
// newcomer, a damaged file reported and rewritten, every write whole.
#include "device_numbers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using serve::DeviceNumbers;
using serve::ServedInstrument;
using testing::ElementsAre;
using testing::HasSubstr;

class DeviceNumbersTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char folder[] = "/tmp/benchtalk-device-numbers-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;
        m_path = m_folder + "/devices";
    }
    void TearDown() override
    {
        for (const std::string& name : files()) {
            ::unlink((m_folder + "/" + name).c_str());
        }
        ::rmdir(m_folder.c_str());
    }
    void putFile(const std::string& text) { std::ofstream(m_path, std::ios::binary) << text; }
    std::string fileText() const
    {
        std::ostringstream text;
        text << std::ifstream(m_path, std::ios::binary).rdbuf();
        return text.str();
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (DIR* folder = ::opendir(m_folder.c_str())) {
            while (const dirent* entry = ::readdir(folder)) {
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
                    names.emplace_back(entry->d_name);
                }
            }
            ::closedir(folder);
        }
        return names;
    }
    // One run of the server: read, number what is found, save when changed.
    std::vector<ServedInstrument> run(const std::vector<std::string>& found)
    {
        DeviceNumbers numbers = serve::readDeviceNumbers(m_path);
        EXPECT_THAT(numbers.problems, testing::IsEmpty());
        std::vector<ServedInstrument> served = serve::numberInstruments(numbers, found);
        std::string error;
        if (numbers.changed) {
            EXPECT_TRUE(serve::writeDeviceNumbers(m_path, numbers, error)) << error;
        }
        return served;
    }

    std::string m_folder;
    std::string m_path;
};

MATCHER_P2(Served, number, name, "")
{
    return arg.number == static_cast<unsigned>(number) && arg.resourceName == name;
}

TEST_F(DeviceNumbersTest, KeepsNumbersAcrossRunsAndReplugsAndGivesNewcomersTheLowestFree)
{
    const std::string a = "USB0::0x1::0x2::A::INSTR";
    const std::string b = "USB0::0x1::0x2::B::INSTR";
    const std::string c = "ASRL/dev/ttyUSB0::INSTR";
    const std::string d = "USB0::0x1::0x2::D::INSTR";
    EXPECT_THAT(run({a, b}), ElementsAre(Served(0, a), Served(1, b)));
    // Found in the other order, or found twice: the same numbers.
    EXPECT_THAT(run({b, a, b}), ElementsAre(Served(0, a), Served(1, b)));
    // a unplugged: its number stays its own, c takes the next free one.
    EXPECT_THAT(run({b, c}), ElementsAre(Served(1, b), Served(2, c)));
    // a back: its number back.
    EXPECT_THAT(run({c, a}), ElementsAre(Served(0, a), Served(2, c)));
    EXPECT_EQ(fileText(), "# benchtalk-serve device numbers: number, space, resource name\n"
                          "0 " +
                              a + "\n1 " + b + "\n2 " + c + "\n");
    // A gap left by an edited file is the lowest free number.
    putFile("0 " + a + "\n2 " + c + "\n");
    EXPECT_THAT(run({d}), ElementsAre(Served(1, d)));
    EXPECT_THAT(files(), ElementsAre("devices")) << "no temporary file left";
}

TEST_F(DeviceNumbersTest, ReportsADamagedFileKeepsWhatIsSoundAndRewritesIt)
{
    struct Case {
        std::string file;
        std::vector<std::string> problems; // one substring per problem, in order
        std::string rewritten;             // empty: the file is sound and left alone
    };
    const std::string a = "USB0::0x1::0x2::A::INSTR";
    const std::string b = "USB0::0x1::0x2::B::INSTR";
    const Case cases[] = {
        {"# heading\n\n0 " + a + "\n3 " + b + "\n", {}, ""},
        {"0 " + a + "\ngarbage\n1 " + b + "\n", {"line 2"}, "0 " + a + "\n1 " + b + "\n"},
        {"0 " + a + "\n1 " + a + "\n", {"line 2: " + a + " numbered twice"}, "0 " + a + "\n"},
        {"0 " + a + "\n0 " + b + "\n", {"line 2: number 0 given twice"}, "0 " + a + "\n"},
        {"4294967296 " + a + "\n01 " + b + "\n-1 " + b + "\n",
         {"line 1", "line 2", "line 3"},
         "\n"},
        {"0 " + a + "\n1\n2 \n3 two words\n4 \x01\x02\n",
         {"line 2", "line 3", "line 4", "line 5"},
         "0 " + a + "\n"},
        {"0 " + a + std::string("\n\0\0\0\0", 5), {"line 2"}, "0 " + a + "\n"},
        {"0 " + a + "\n1 " + b, {}, "0 " + a + "\n1 " + b + "\n"}, // cut off: written whole
        {std::string(2 << 20, '7'), {"larger than"}, "\n"},
    };
    for (const Case& row : cases) {
        putFile(row.file);
        DeviceNumbers numbers = serve::readDeviceNumbers(m_path);
        ASSERT_EQ(numbers.problems.size(), row.problems.size())
            << testing::PrintToString(numbers.problems) << " for "
            << testing::PrintToString(row.file.substr(0, 60));
        for (std::size_t i = 0; i < row.problems.size(); ++i) {
            EXPECT_THAT(numbers.problems[i], HasSubstr(row.problems[i]));
            EXPECT_THAT(numbers.problems[i], HasSubstr(m_path));
        }
        EXPECT_EQ(numbers.changed, !row.rewritten.empty()) << row.file.substr(0, 80);
        std::string error;
        ASSERT_TRUE(serve::writeDeviceNumbers(m_path, numbers, error)) << error;
        const std::string text = fileText();
        const std::string body = text.substr(text.find('\n') + 1);
        if (!row.rewritten.empty()) {
            EXPECT_EQ(body, row.rewritten == "\n" ? "" : row.rewritten);
        }
        // What was rewritten reads back sound.
        EXPECT_THAT(serve::readDeviceNumbers(m_path).problems, testing::IsEmpty());
    }
}

TEST_F(DeviceNumbersTest, AMissingFileIsAFirstRunAndAnUnwritableOneAnError)
{
    DeviceNumbers numbers = serve::readDeviceNumbers(m_folder + "/none");
    EXPECT_TRUE(numbers.problems.empty());
    EXPECT_TRUE(numbers.byResource.empty());
    serve::numberInstruments(numbers, {"USB0::0x1::0x2::A::INSTR"});
    EXPECT_TRUE(numbers.changed);

    putFile("0 USB0::0x1::0x2::A::INSTR\n");
    std::string error;
    // A folder where a file is: no write, the reason said, nothing left behind.
    EXPECT_FALSE(serve::writeDeviceNumbers(m_path + "/devices", numbers, error));
    EXPECT_THAT(error, HasSubstr(m_path + "/devices"));
    // A folder not yet there is made.
    EXPECT_TRUE(serve::writeDeviceNumbers(m_folder + "/state/devices", numbers, error)) << error;
    EXPECT_EQ(serve::readDeviceNumbers(m_folder + "/state/devices").byResource, numbers.byResource);
    ::unlink((m_folder + "/state/devices").c_str());
    ::rmdir((m_folder + "/state").c_str());
    EXPECT_THAT(files(), ElementsAre("devices"));
}

} // namespace
