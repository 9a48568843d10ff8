// The configuration file: what each line gives or why it is left out, a later file over an
// earlier one, which files are read, reading again only after a change, and the aliases the
// parser is given.
#include "config_files.h"
#include "configured_aliases.h"
#include "resource_names.h"
#include "visa_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Feeds configuration text, environment variables and real files on disk to the configuration code
// and checks what comes out. The line tests go through this helper, which reads into a fresh
// configuration so that untouched settings show their defaults; the test of a later file calls
// readConfiguration directly, twice on one object, because layering needs the earlier result kept.
// The alias test carries a read configuration on into the resource name parser. The file tests
// change the process environment through ScopedVariable, which puts it back at scope end, so one
// row or test does not leak into the next.
VisaConfiguration read(std::string_view text, std::vector<ConfigurationProblem>* problems = nullptr)
{
    VisaConfiguration configuration;
    std::vector<ConfigurationProblem> found;
    readConfiguration(text, configuration, found);
    // A caller that passes no vector never hears of a bad line, so a test that expects clean text
    // should ask for the problems too.
    if (problems != nullptr) {
        *problems = std::move(found);
    }
    return configuration;
}

TEST(ConfigurationLines, EachGoodLineGivesItsSetting)
{
    std::vector<ConfigurationProblem> problems;
    // The lines vary on purpose: a CRLF ending, spaces around a line, keywords in other cases, a
    // tab after a keyword, and a # comment after a value, which must not become part of it.
    const VisaConfiguration read_ = read("# the bench by the window\n"
                                         "\n"
                                         "resource = TCPIP0::192.168.1.20::hislip0::INSTR\r\n"
                                         "  RESOURCE=tcpip::10.0.0.7::5025::socket  \n"
                                         "resource = USB0::0x1234::0x5678::SN1::INSTR\n"
                                         "alias MyScope = TCPIP0::192.168.1.20::hislip0::INSTR\n"
                                         "Alias\tdmm.2 = ASRL/dev/ttyUSB0::INSTR\n"
                                         "broadcast = off # the lab's LAN is not ours\n"
                                         "MDNS = No\t# nor is its mDNS\n"
                                         "search-wait-ms = 250\n",
                                         &problems);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(problems.empty()) << problems.front().reason;
    // Resources keep the order and the spelling of the file: the second stays in lower case and is
    // not rewritten to a canonical name. The USB name is kept here as well.
    EXPECT_EQ(read_.resources, (std::vector<std::string>{"TCPIP0::192.168.1.20::hislip0::INSTR",
                                                         "tcpip::10.0.0.7::5025::socket",
                                                         "USB0::0x1234::0x5678::SN1::INSTR"}));
    // A fatal check, since the lines below index both elements.
    ASSERT_EQ(read_.aliases.size(), 2u);
    EXPECT_EQ(read_.aliases[0].alias, "MyScope");
    EXPECT_EQ(read_.aliases[0].resourceName, "TCPIP0::192.168.1.20::hislip0::INSTR");
    EXPECT_EQ(read_.aliases[1].alias, "dmm.2");
    EXPECT_FALSE(read_.broadcast);
    EXPECT_FALSE(read_.mdns);
    EXPECT_EQ(read_.searchWait, 250ms);
}

TEST(ConfigurationLines, NothingConfiguredMeansTheDefaults)
{
    const VisaConfiguration empty = read("");
    EXPECT_TRUE(empty.resources.empty());
    EXPECT_TRUE(empty.aliases.empty());
    EXPECT_TRUE(empty.broadcast);
    EXPECT_TRUE(empty.mdns);
    // The same default is what the bad-line test compares with to show that a refused wait changed
    // nothing.
    EXPECT_EQ(empty.searchWait, 1000ms);
}

TEST(ConfigurationLines, ABadLineIsLeftOutAndTheRestRead)
{
    // Each row is one line that must give exactly one problem. Some fail on range, not on form:
    // 70000 does not fit a 16-bit port, and the last number, with 23 digits, does not fit 64 bits.
    // "alias =" without an alias falls under the unknown keywords.
    const struct {
        const char* line;
        const char* reason; // a word the reason must hold
    } rows[] = {
        {"resource", "no '='"},
        {"resource =", "no value"},
        {"resource = TCPIP0::10.0.0.1::70000::SOCKET", "not a resource name"},
        {"resource = MyScope", "not a resource name"}, // an alias is no name to list
        {"colour = blue", "unknown"},
        {"alias = TCPIP0::10.0.0.1::INSTR", "unknown"},
        {"alias 9lives = TCPIP0::10.0.0.1::INSTR", "not an alias"},
        {"alias ASRL1 = TCPIP0::10.0.0.1::INSTR", "not an alias"}, // that is a name
        {"alias Two Words = TCPIP0::10.0.0.1::INSTR", "not an alias"},
        {"alias Loop = MyScope", "must stand for a resource name"}, // no alias of an alias
        {"alias Broken = TCPIP0::[::1::INSTR", "must stand for a resource name"},
        {"broadcast = sometimes", "on or off"},
        {"search-wait-ms = -1", "milliseconds"},
        {"search-wait-ms = 1.5", "milliseconds"},
        {"search-wait-ms = 60001", "milliseconds"},
        {"search-wait-ms = 99999999999999999999999", "milliseconds"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<ConfigurationProblem> problems;
        // The bad line stands second, between two switches that are both on by default. A reader
        // that stopped at it would leave broadcast on, and one that threw the whole text away
        // would leave mdns on too.
        const std::string text = std::string("mdns = off\n") + row.line + "\nbroadcast = off\n";
        const VisaConfiguration configuration = read(text, &problems);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].line, 2u);
        EXPECT_EQ(problems[0].text, row.line);
        // Only a part of the reason is matched, so its wording may change around that part.
        EXPECT_NE(problems[0].reason.find(row.reason), std::string::npos) << problems[0].reason;
        // The lines around it still count, and the bad one changed nothing.
        EXPECT_FALSE(configuration.mdns);
        EXPECT_FALSE(configuration.broadcast);
        EXPECT_TRUE(configuration.resources.empty());
        EXPECT_TRUE(configuration.aliases.empty());
        EXPECT_EQ(configuration.searchWait, 1000ms);
    }
}

TEST(ConfigurationLines, BinaryGarbageIsReadAsBadLinesWithoutHarm)
{
    std::string garbage;
    // 131 is odd, so the products run through all 256 byte values before repeating (0, 131, 6, 137
    // and so on), and 4096 bytes hold each value 16 times. Line feeds, '#', '=' and zero bytes are
    // therefore all among them, and the std::string keeps its length past the zeros.
    for (int i = 0; i < 4096; ++i) {
        garbage.push_back(static_cast<char>((i * 131) % 256));
    }
    std::vector<ConfigurationProblem> problems;
    const VisaConfiguration configuration = read(garbage, &problems);
    EXPECT_FALSE(problems.empty());
    EXPECT_TRUE(configuration.resources.empty());
    EXPECT_TRUE(configuration.aliases.empty());
}

TEST(ConfigurationLines, DuplicatesAndALaterFile)
{
    std::vector<ConfigurationProblem> problems;
    // One object takes both readings; what the second text does not mention must survive from the
    // first.
    VisaConfiguration configuration;
    // The system's file.
    readConfiguration("resource = TCPIP0::10.0.0.1::inst0::INSTR\n"
                      "resource = tcpip::10.0.0.1\n" // the same resource: listed once
                      "alias Scope = TCPIP0::10.0.0.1::inst0::INSTR\n"
                      "alias scope = TCPIP0::10.0.0.9::inst0::INSTR\n" // the same alias
                      "alias Meter = TCPIP0::10.0.0.2::inst0::INSTR\n"
                      "search-wait-ms = 300\n",
                      configuration, problems);
    // Only the repeated alias counts as a problem. The repeated resource is dropped silently,
    // though it is spelled without board, inst0 and INSTR.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].line, 4u);
    EXPECT_NE(problems[0].reason.find("twice"), std::string::npos);
    // The user's: adds a resource, moves an alias, and its settings win.
    problems.clear();
    readConfiguration("resource = TCPIP0::10.0.0.3::5025::SOCKET\n"
                      "resource = TCPIP0::10.0.0.1::INSTR\n"
                      "alias SCOPE = TCPIP0::10.0.0.3::5025::SOCKET\n"
                      "mdns = off\n",
                      configuration, problems);
    EXPECT_TRUE(problems.empty());
    // The name repeated in the second text adds nothing and leaves the first spelling in place;
    // the new one goes to the end.
    EXPECT_EQ(configuration.resources,
              (std::vector<std::string>{"TCPIP0::10.0.0.1::inst0::INSTR",
                                        "TCPIP0::10.0.0.3::5025::SOCKET"}));
    ASSERT_EQ(configuration.aliases.size(), 2u);
    // An alias from a later reading replaces the earlier one in its place, taking the new spelling
    // and target, and is no problem there. Matching ignores case, so Scope becomes SCOPE and Meter
    // stays second.
    EXPECT_EQ(configuration.aliases[0].alias, "SCOPE");
    EXPECT_EQ(configuration.aliases[0].resourceName, "TCPIP0::10.0.0.3::5025::SOCKET");
    EXPECT_EQ(configuration.aliases[1].alias, "Meter");
    // Set by the first text only, so it outlives the second.
    EXPECT_EQ(configuration.searchWait, 300ms);
    EXPECT_FALSE(configuration.mdns);
    // Neither text names it, so the default holds.
    EXPECT_TRUE(configuration.broadcast);
}

TEST(ConfiguredAliases, ThePartnerOfTheParser)
{
    // MyScope and Spare stand for one resource in two spellings, which lets a row below show that
    // the first alias wins.
    auto configuration = std::make_shared<VisaConfiguration>(
        read("alias MyScope = TCPIP::10.0.0.5::hislip0\n"
             "alias Spare = tcpip0::10.0.0.5::HISLIP0,4880::INSTR\n"
             "alias Meter = TCPIP0::10.0.0.6::3000::SOCKET\n"));
    const std::shared_ptr<const ResourceAliases> aliases = configuredAliases(configuration);
    // An alias comes back in the caller's own spelling ("myscope"), while its target is expanded
    // to the full name, with the board number and INSTR filled in. A name given directly keeps its
    // ",4880" in the expansion, yet still matches the alias written without it.
    const struct {
        const char* given;
        ViStatus status;
        const char* expanded;
        const char* alias;
    } rows[] = {
        {"MyScope", VI_SUCCESS, "TCPIP0::10.0.0.5::hislip0::INSTR", "MyScope"},
        {"myscope", VI_SUCCESS, "TCPIP0::10.0.0.5::hislip0::INSTR", "myscope"},
        {"Meter", VI_SUCCESS, "TCPIP0::10.0.0.6::3000::SOCKET", "Meter"},
        // A name in any spelling tells of the first alias given for it.
        {"TCPIP0::10.0.0.5::hislip0,4880::INSTR", VI_SUCCESS,
         "TCPIP0::10.0.0.5::hislip0,4880::INSTR", "MyScope"},
        {"TCPIP0::10.0.0.6::inst0::INSTR", VI_SUCCESS, "TCPIP0::10.0.0.6::inst0::INSTR", ""},
        {"Other", VI_ERROR_RSRC_NFOUND, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        const ParsedResourceName parsed = parseResourceName(row.given, *aliases);
        ASSERT_EQ(parsed.status, row.status);
        EXPECT_EQ(parsed.expanded, row.expanded);
        EXPECT_EQ(parsed.alias, row.alias);
        // The check without a parse must agree with the parse, for failures as well.
        EXPECT_EQ(checkResourceName(row.given, *aliases), row.status);
    }
}

// Sets an environment variable for one scope, as it was after.
class ScopedVariable {
  public:
    // A null value unsets the variable, which is not the same as setting it empty.
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        if (const char* was = std::getenv(name)) {
            // Copied, because the setenv or unsetenv below may invalidate the pointer getenv
            // returned.
            m_was = was;
        }
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedVariable() { m_was ? setenv(m_name, m_was->c_str(), 1) : unsetenv(m_name); }
    // A copy would restore the variable a second time, at the end of another scope.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the callers pass literals.
    const char* m_name;
    // Empty optional means the variable was unset, as distinct from set to an empty string.
    std::optional<std::string> m_was;
};

TEST(ConfigurationFiles, WhichFilesAreRead)
{
    const struct {
        const char* what;
        const char* chosen; // BENCHTALK_VISA_CONFIG; nullptr: unset
        const char* xdg;
        const char* home;
        std::vector<std::string> files;
    } rows[] = {
        {"the system's, then the user's under XDG_CONFIG_HOME",
         nullptr,
         "/x/conf",
         "/home/u",
         {"/etc/benchtalk/visa.conf", "/x/conf/benchtalk/visa.conf"}},
        {"XDG_CONFIG_HOME unset: under ~/.config",
         nullptr,
         nullptr,
         "/home/u",
         {"/etc/benchtalk/visa.conf", "/home/u/.config/benchtalk/visa.conf"}},
        {"a relative XDG_CONFIG_HOME is ignored",
         nullptr,
         "conf",
         "/home/u",
         {"/etc/benchtalk/visa.conf", "/home/u/.config/benchtalk/visa.conf"}},
        {"no home: the system's alone", nullptr, nullptr, nullptr, {"/etc/benchtalk/visa.conf"}},
        {"the variable names the one file", "/t/test.conf", "/x/conf", "/home/u", {"/t/test.conf"}},
        {"the variable set empty: none", "", "/x/conf", "/home/u", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // All three are set or unset for every row, so the environment of whoever runs the tests
        // cannot change the outcome.
        const ScopedVariable chosen("BENCHTALK_VISA_CONFIG", row.chosen);
        const ScopedVariable xdg("XDG_CONFIG_HOME", row.xdg);
        const ScopedVariable home("HOME", row.home);
        std::vector<std::string> files;
        for (const std::filesystem::path& file : configurationFiles()) {
            files.push_back(file.string());
        }
        EXPECT_EQ(files, row.files);
    }
}

std::string contents(const std::filesystem::path& file)
{
    // A file that does not exist reads as an empty string, so a log never created compares equal
    // to "".
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& file, std::string_view text)
{
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call looks at the file.
    std::ofstream(file, std::ios::trunc) << text;
}

TEST(ConfigurationFiles, ReadAgainOnlyAfterAChangeAndBadLinesLogged)
{
    const std::filesystem::path folder = testing::TempDir();
    // Of this run alone: the same tests of another build may run beside it.
    const std::string own = "discovery-config-test-" + std::to_string(getpid());
    const std::filesystem::path file = folder / (own + ".conf");
    const std::filesystem::path log = folder / (own + ".log");
    // The folder outlives a run and process ids come round again; a leftover log would break the
    // check for an empty one.
    std::filesystem::remove(log);
    const ScopedVariable chosen("BENCHTALK_VISA_CONFIG", file.c_str());
    const ScopedVariable logged("BENCHTALK_DISCOVERY_TEST_LOG", log.c_str());
    ConfigurationFiles files(LogVariable{"BENCHTALK_DISCOVERY_TEST_LOG"});

    std::filesystem::remove(file);
    EXPECT_TRUE(files.current()->aliases.empty()); // no file: nothing configured, no log
    EXPECT_EQ(contents(log), "");

    writeFile(file, "alias Scope = TCPIP0::10.0.0.1::INSTR\nnonsense\n");
    // Held until the end of the test, to show that a later reading makes a new object and does not
    // alter this one.
    const std::shared_ptr<const VisaConfiguration> first = files.current();
    ASSERT_EQ(first->aliases.size(), 1u);
    const std::string logged_ = contents(log);
    EXPECT_TRUE(logged_.starts_with("configuration file=" + file.string() + " line=2 ")) << logged_;
    // The reason is logged with hyphens for its spaces: "no '='" becomes "no-'='".
    EXPECT_NE(logged_.find("reason=no-'='"), std::string::npos) << logged_;
    EXPECT_NE(logged_.find("status=VI_WARN_CONFIG_NLOADED"), std::string::npos) << logged_;

    // Unchanged: the same reading, and the bad line is not told again.
    EXPECT_EQ(files.current(), first);
    EXPECT_EQ(contents(log), logged_);

    // Changed (in size, whatever the clock's grain): read again.
    writeFile(file,
              "alias Scope = TCPIP0::10.0.0.2::INSTR\nalias Meter = TCPIP0::10.0.0.3::INSTR\n");
    // The file went from 47 bytes to 76, so the change shows even if both writes carry the same
    // timestamp.
    const std::shared_ptr<const VisaConfiguration> second = files.current();
    ASSERT_EQ(second->aliases.size(), 2u);
    EXPECT_EQ(second->aliases[0].resourceName, "TCPIP0::10.0.0.2::INSTR");
    EXPECT_EQ(first->aliases[0].resourceName, "TCPIP0::10.0.0.1::INSTR"); // held ones stay

    // A folder where the file should be, or a file that cannot be read: nothing configured.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    // The two aliases read before must be gone: a failed reading does not fall back on the last
    // good one.
    EXPECT_TRUE(files.current()->aliases.empty());
    // This removes the folder, which works because it is empty.
    std::filesystem::remove(file);
    std::filesystem::remove(log);
}

} // namespace
