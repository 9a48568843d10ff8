// The one table every BenchTalk VISA library must pass, run through the real loader on each
// shared library: the simulated one and BenchTalk's VISA library. The rows that need an instrument
// run where the library finds one (always on the simulator; on the backend with a device
// attached); the rest hold on any machine. The USB guest (scripts/test-usb-guest) runs the
// backend's rows on its emulated instrument over libusb and through the kernel driver's node,
// naming the instrument in BENCHTALK_CONTRACT_INSTRUMENT: there a row that finds none fails.
#include "all_operations.h"
#include "sim_harness.h"
#include "visa_extended_api.h"
#include "visa_loader.h"
#include "visa_operations.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// No instrument has this name, so the rows hold on a machine with USB devices as well.
constexpr const char* kAbsent = "USB0::0x0000::0x0000::BENCHTALK-ABSENT::INSTR";
// Preset for handles before a call that must fail. A VI_NULL found afterwards was therefore
// written by the library; a variable that started as VI_NULL would prove nothing.
constexpr ViObject kUntouched = 0xDEADBEEF;
// Fill byte for receive buffers. A position that still holds it was not written, which is how the
// rows check bounds. It is not NUL, so a string taken from such a buffer ends only where the
// library put its terminator.
constexpr char kGuard = '\x5A';

// The parameter of the suite: one value for each shared library, supplied by the instantiation at
// the end. The paths are compile-time definitions.
struct Library {
    const char* name;
    const char* path;        // empty where the library is not built here
    const char* logVariable; // names the file its call log goes to
};

// Returns a std::string so that it can be joined into expected log lines with + and compared by
// content. Comparing two of these rather than two numbers also makes a failure print the status
// names.
std::string statusText(ViStatus status)
{
    return statusName(status);
}

// The instrument the rows must run on, where the run names one; else empty, and they run on the
// first one listed or skip where there is none.
std::string requiredInstrument()
{
    // getenv gives null for an unset variable, and a std::string must not be built from null. A
    // variable set to the empty string counts as unset, since the callers test only for empty.
    const char* name = std::getenv("BENCHTALK_CONTRACT_INSTRUMENT");
    return name != nullptr ? name : "";
}

// Loads the library and opens a resource manager of its own for each row, so no handle carries
// over from one row to the next. Sessions and find lists that a row leaves open end when TearDown
// closes the manager.
class VisaContract : public ::testing::TestWithParam<Library> {
  protected:
    // A skip or a failed ASSERT here returns at once, and GoogleTest then leaves out the test body
    // but still runs TearDown. TearDown must therefore cope with a library that was not loaded and
    // a manager that was not opened.
    void SetUp() override
    {
        if (std::string(GetParam().path).empty()) {
            GTEST_SKIP() << GetParam().name << " is not built here";
        }
        m_loaded = loadVisaLibraryFrom({GetParam().path});
        ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }

    void TearDown() override
    {
        // The library is null after a skip or a failed load, and after the row that unloads it
        // itself. m_rm is VI_NULL where a row has already closed its manager; such rows must set
        // it back, or the close here would use a dead handle.
        if (m_loaded.library != nullptr && m_rm != VI_NULL) {
            visa().viClose(m_rm);
        }
    }

    // Dereferences the library without a check, so it may be called only after SetUp has succeeded
    // and before a row resets m_loaded.library.
    const VisaFunctions& visa() const { return m_loaded.library->functions(); }

    // The instrument the rows run on (the required one, else the first the library lists),
    // opened; VI_NULL where there is none.
    ViSession openFirstInstrument(std::string* name = nullptr)
    {
        // A required name skips the search and is opened as given, so a run that names an
        // instrument cannot quietly pass on a different one.
        std::string chosen = requiredInstrument();
        if (chosen.empty()) {
            ViFindList list = VI_NULL;
            ViUInt32 count = 0;
            std::array<ViChar, VI_FIND_BUFLEN> desc{};
            // A search that finds nothing is no failure here: the caller gets VI_NULL and
            // SKIP_WITHOUT_INSTRUMENT decides between a skip and a failure. The find list is left
            // to end with the manager.
            if (visa().viFindRsrc(m_rm, "USB?*", &list, &count, desc.data()) != VI_SUCCESS) {
                return VI_NULL;
            }
            chosen = desc.data();
        }
        ViSession vi = VI_NULL;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method
        // has one to return. A listed instrument that does not open still marks the row as failed,
        // even if the caller then skips.
        EXPECT_EQ(visa().viOpen(m_rm, chosen.c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS) << chosen;
        if (name != nullptr) {
            *name = chosen;
        }
        return vi;
    }

    // "*IDN?" through the format's own escape, so the instrument answers only if the library
    // decodes it; the answer whole.
    std::string identity(ViSession vi)
    {
        // The doubled backslash passes the two characters backslash and n to the library, not a
        // newline. Without the library's decoding, the instrument would get no line end.
        EXPECT_EQ(visaPrintf(visa(), vi, "*IDN?\\n"), VI_SUCCESS);
        std::vector<char> buffer(4096, kGuard);
        EXPECT_EQ(visaScanf(visa(), vi, "%t", buffer.data()), VI_SUCCESS);
        // The conversion to std::string stops at the NUL that the library wrote behind the answer.
        return buffer.data();
    }

    // Destroyed with the fixture, which is after TearDown, so the functions are still loaded when
    // the manager is closed.
    VisaLoadResult m_loaded;
    // VI_NULL means there is no manager for TearDown to close.
    ViSession m_rm = VI_NULL;
};

// Skips a row that needs an instrument where there is none, or fails it where one is required.
#define SKIP_WITHOUT_INSTRUMENT(found)                                                             \
    if (!(found)) {                                                                                \
        if (!requiredInstrument().empty()) {                                                       \
            FAIL() << GetParam().name << " does not have " << requiredInstrument();                \
        }                                                                                          \
        GTEST_SKIP() << GetParam().name << " lists no instrument here";                            \
    }

// --- resource manager and handles -----------------------------------------------------------

TEST_P(VisaContract, HandlesAreFarFromSmallIntegersAndDieWithTheirClose)
{
    EXPECT_EQ(visa().viOpenDefaultRM(nullptr), VI_ERROR_INV_PARAMETER);
    EXPECT_GT(m_rm, 0x1000u) << "a slot number passed as a session must not be one";

    // Two managers are open at once here. Closing the second must kill only its own handle: a
    // repeated close and an open through it are both refused, while the first manager still gets
    // as far as looking for the resource.
    ViSession second = VI_NULL;
    ASSERT_EQ(visa().viOpenDefaultRM(&second), VI_SUCCESS);
    EXPECT_NE(second, m_rm);
    ASSERT_EQ(visa().viClose(second), VI_SUCCESS);
    EXPECT_EQ(visa().viClose(second), VI_ERROR_INV_OBJECT);
    ViSession session = kUntouched;
    // Manager and resource are both bad in this call, and the dead manager is what must be
    // reported. The same name through the live manager gives VI_ERROR_RSRC_NFOUND.
    EXPECT_EQ(visa().viOpen(second, kAbsent, VI_NO_LOCK, 0, &session), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(visa().viOpen(m_rm, kAbsent, VI_NO_LOCK, 0, &session), VI_ERROR_RSRC_NFOUND)
        << "the other manager stays";

    // The new handle is compared with m_rm only. It may equal the closed second one, since reusing
    // a dead number is allowed here.
    ViSession third = VI_NULL;
    ASSERT_EQ(visa().viOpenDefaultRM(&third), VI_SUCCESS);
    EXPECT_NE(third, m_rm) << "never a handle that is still open";
    visa().viClose(third);

    // Closing VI_NULL is a warning and not an error, unlike closing a number that names no object.
    EXPECT_EQ(visa().viClose(VI_NULL), VI_WARN_NULL_OBJECT);
    EXPECT_EQ(visa().viClose(0x7FFF'FFFF), VI_ERROR_INV_OBJECT);
    // Small numbers are what a client would pass if it confused an index or a counter with a
    // handle, so none of 1 to 16 may reach a live object.
    for (ViObject small = 1; small <= 16; ++small) {
        SCOPED_TRACE(small);
        EXPECT_EQ(visa().viClose(small), VI_ERROR_INV_OBJECT);
    }
}

// Separates two refusals: a live handle of the wrong kind, here the manager, gives
// VI_ERROR_NSUP_OPER, and a number that names nothing gives VI_ERROR_INV_OBJECT.
TEST_P(VisaContract, IoOnWhatIsNoInstrumentSessionIsRefused)
{
    // Eight bytes are enough because both scans must be refused before anything is stored.
    std::array<char, 8> buffer{};
    EXPECT_EQ(visaPrintf(visa(), m_rm, "*IDN?\n"), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(visaScanf(visa(), m_rm, "%t", buffer.data()), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(visaPrintf(visa(), 0x7FFF'FFFF, "*IDN?\n"), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(visaScanf(visa(), 0x7FFF'FFFF, "%t", buffer.data()), VI_ERROR_INV_OBJECT);
    std::array<ViChar, VI_FIND_BUFLEN> desc{};
    // viFindNext is the exception to the rule above: a manager handle given in place of a find
    // list is an invalid object, not an unsupported operation.
    EXPECT_EQ(visa().viFindNext(m_rm, desc.data()), VI_ERROR_INV_OBJECT);
}

TEST_P(VisaContract, CallLogLinesAreTheSameContract)
{
    const SimHarness folder("contract-log");
    const auto log = folder.folder() / "calls.log";
    ViStatus found = VI_SUCCESS;
    ViStatus opened = VI_SUCCESS;
    {
        // The variable is set after SetUp has loaded the library, so the lines appear only if the
        // library looks it up later than its load. The scope covers just the two calls whose lines
        // are expected.
        const ScopedEnvironment logged(GetParam().logVariable, log.string());
        // The presets 0xDEADBEEF and 99 must not show up in the log, which has to give 0 for the
        // outputs of a failed call.
        ViFindList list = kUntouched;
        ViUInt32 count = 99;
        found = visa().viFindRsrc(m_rm, kAbsent, &list, &count, nullptr);
        ViSession session = kUntouched;
        opened = visa().viOpen(m_rm, "not a resource", VI_NO_LOCK, 0, &session);
    }

    const std::string rm = std::to_string(m_rm);
    // Resource strings are logged in hex, so spaces or odd characters in them cannot break the
    // "key=value" layout of a line. The status comes from what each call returned, so this row
    // checks the form of the log and leaves the statuses to other rows.
    const std::vector<std::string> expected = {
        "viFindRsrc vi=" + rm + " expr=" + SimHarness::hex(kAbsent) +
            " out=0 count=0 data= status=" + statusText(found),
        "viOpen vi=" + rm + " data=" + SimHarness::hex("not a resource") +
            " out=0 status=" + statusText(opened),
    };
    std::vector<std::string> lines;
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    // Comparing the whole list also catches an extra, missing or reordered line.
    EXPECT_EQ(lines, expected);
}

// A client may unload the library as soon as its last close has returned, while a job thread,
// an event dispatcher or an abandoned request of the library's own is still on its way out:
// the library stays mapped under them (the USB guest's table crashed in a later row's load
// when it did not).
TEST_P(VisaContract, StaysMappedAfterTheClientUnloadsIt)
{
    // The order matters: the manager is closed while the function table still exists, and m_rm is
    // cleared so that TearDown does not call through the library that is reset next.
    ASSERT_EQ(visa().viClose(m_rm), VI_SUCCESS);
    m_rm = VI_NULL;
    m_loaded.library.reset(); // the client's dlclose
    // RTLD_NOLOAD loads nothing: it gives a handle only if the library is still in the process,
    // and null otherwise. A handle found this way counts as one more reference, so it is released
    // again below.
    void* handle = dlopen(GetParam().path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << GetParam().path << " was unmapped";
    if (handle != nullptr) {
        dlclose(handle);
    }
}

// --- search ---------------------------------------------------------------------------------

struct SearchRow {
    const char* expression;
    ViStatus status;
};

TEST_P(VisaContract, SearchWithNoMatchOrABadExpressionWritesNoneAndNamesWhy)
{
    // The rows with VI_ERROR_RSRC_NFOUND are expressions that are accepted but match nothing.
    // Those with VI_ERROR_INV_EXPR are refused for their syntax, so they give the same status
    // whether or not an instrument is attached. For example, "USB?*|GPIB?*" must fail even where
    // "USB?*" alone would match.
    const SearchRow rows[] = {
        {kAbsent, VI_ERROR_RSRC_NFOUND},
        {"usb0::0x0000::0x0000::benchtalk-absent::instr", VI_ERROR_RSRC_NFOUND},
        {"*BENCHTALK-ABSENT*", VI_ERROR_RSRC_NFOUND},
        // Operators only inside an attribute expression; here plain characters.
        {"!USB?*", VI_ERROR_RSRC_NFOUND},
        {"USB&?*", VI_ERROR_RSRC_NFOUND},
        {"", VI_ERROR_INV_EXPR},
        {"USB[0-9]*", VI_ERROR_INV_EXPR},
        {"(USB)?*", VI_ERROR_INV_EXPR},
        {"USB?*|GPIB?*", VI_ERROR_INV_EXPR},
        {"USB{0}*", VI_ERROR_INV_EXPR},
        {"USB+", VI_ERROR_INV_EXPR},
        {"USB\\?*", VI_ERROR_INV_EXPR},
        {"^USB", VI_ERROR_INV_EXPR},
        {"?*{VI_ATTR_MANF_ID==0x1234}", VI_ERROR_INV_EXPR},
        {"USB?*{VI_ATTR_MANF_ID==0x1234}", VI_ERROR_INV_EXPR},
    };
    for (const SearchRow& row : rows) {
        SCOPED_TRACE(row.expression);
        // The three outputs start with recognisable values because they are treated differently: a
        // failed search sets the list to VI_NULL and the count to 0 but leaves the description as
        // it was.
        ViFindList list = kUntouched;
        ViUInt32 count = 99;
        char desc[VI_FIND_BUFLEN] = "untouched";
        EXPECT_EQ(visa().viFindRsrc(m_rm, row.expression, &list, &count, desc), row.status)
            << statusText(row.status);
        EXPECT_EQ(list, VI_NULL);
        EXPECT_EQ(count, 0u);
        EXPECT_STREQ(desc, "untouched");
    }
    ViFindList list = kUntouched;
    // A null expression is handled as a bad expression. The next call shows that the outputs are
    // optional: with all of them null, the search still runs and reports its own status.
    EXPECT_EQ(visa().viFindRsrc(m_rm, nullptr, &list, nullptr, nullptr), VI_ERROR_INV_EXPR);
    EXPECT_EQ(visa().viFindRsrc(m_rm, kAbsent, nullptr, nullptr, nullptr), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(visa().viFindRsrc(0x7FFF'FFFF, "?*", &list, nullptr, nullptr), VI_ERROR_INV_OBJECT);
}

TEST_P(VisaContract, SearchListsEveryMatchOnceThroughTheFindList)
{
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = {};
    // The macro uses its argument once, so the search runs a single time and its list, count and
    // first name are ready for the rest of the row.
    SKIP_WITHOUT_INSTRUMENT(visa().viFindRsrc(m_rm, "USB?*", &list, &count, desc) == VI_SUCCESS);
    ASSERT_GE(count, 1u);
    EXPECT_NE(list, VI_NULL);
    std::vector<std::string> names{desc};
    // viFindRsrc has already delivered the first name, so the list holds count - 1 more. With a
    // count of 3 the loop runs for i = 1 and 2, and the next call must find the end.
    for (ViUInt32 i = 1; i < count; ++i) {
        ASSERT_EQ(visa().viFindNext(list, desc), VI_SUCCESS);
        names.emplace_back(desc);
    }
    std::strcpy(desc, "untouched");
    // Running off the end is a plain status, not an invalid list, and the caller's last name is
    // not overwritten.
    EXPECT_EQ(visa().viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
    EXPECT_STREQ(desc, "untouched");

    // "*" is an operator before it is a character, and every name ends in its class.
    ViUInt32 all = 0;
    EXPECT_EQ(visa().viFindRsrc(m_rm, "*", nullptr, &all, nullptr), VI_SUCCESS);
    // At least as many, because "*" may also match resources that are not on USB.
    EXPECT_GE(all, count);
    ViUInt32 instr = 0;
    EXPECT_EQ(visa().viFindRsrc(m_rm, "USB?*::INSTR", nullptr, &instr, nullptr), VI_SUCCESS);
    EXPECT_EQ(instr, count);

    // A find list is an object with a handle of its own: after its close the same viFindNext
    // changes from "no more" to "invalid object".
    EXPECT_EQ(visa().viClose(list), VI_SUCCESS);
    EXPECT_EQ(visa().viFindNext(list, desc), VI_ERROR_INV_OBJECT);
}

// --- open -----------------------------------------------------------------------------------

TEST_P(VisaContract, OpenOfAnUnknownOrMalformedNameFailsAndWritesNoSession)
{
    // SearchRow is used again here, with the resource name in its expression field. Well-formed
    // names without a device give VI_ERROR_RSRC_NFOUND. Malformed ones give
    // VI_ERROR_INV_RSRC_NAME: an empty field between separators, a field that should be a number
    // and is not, or a space or tab at the end, which must not be trimmed away.
    const SearchRow rows[] = {
        {kAbsent, VI_ERROR_RSRC_NFOUND},
        {"USB0::0x0000::0x0000::BENCHTALK-ABSENT", VI_ERROR_RSRC_NFOUND},       // INSTR implied
        {"USB::0x0000::0x0000::BENCHTALK-ABSENT::INSTR", VI_ERROR_RSRC_NFOUND}, // board 0
        // Serial names that lead to no tty: none there, a file, a device that is no tty, no port.
        {"ASRL/dev/ttyBenchTalkAbsent::INSTR", VI_ERROR_RSRC_NFOUND},
        {"ASRL/etc/passwd::INSTR", VI_ERROR_RSRC_NFOUND},
        {"ASRL/dev/null::INSTR", VI_ERROR_RSRC_NFOUND},
        {"ASRL0::INSTR", VI_ERROR_RSRC_NFOUND},
        {"not a resource", VI_ERROR_INV_RSRC_NAME},
        {"", VI_ERROR_INV_RSRC_NAME},
        {"0USB::0x0000::0x0000::X::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"USB0::0x0000::::X::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"USB0::0x0000::0x0000::", VI_ERROR_INV_RSRC_NAME},
        {"::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"USB0::0x0000::0x0000::BENCHTALK-ABSENT::INSTR ", VI_ERROR_INV_RSRC_NAME},
        {"USB0::0x0000::0x0000::BENCHTALK-ABSENT::INSTR\t", VI_ERROR_INV_RSRC_NAME},
        {"USB0::vendor::0x0000::BENCHTALK-ABSENT::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"USB0::0xZZZZ::0x0000::BENCHTALK-ABSENT::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"USB0::0x0000::0x0000::BENCHTALK-ABSENT::abc::INSTR", VI_ERROR_INV_RSRC_NAME},
    };
    for (const SearchRow& row : rows) {
        SCOPED_TRACE(row.expression);
        ViSession session = kUntouched;
        EXPECT_EQ(visa().viOpen(m_rm, row.expression, VI_NO_LOCK, 0, &session), row.status)
            << statusText(row.status);
        // A failed open replaces the preset with VI_NULL, so a client that ignores the status is
        // left with no handle that looks usable.
        EXPECT_EQ(session, VI_NULL);
    }
    ViSession session = kUntouched;
    EXPECT_EQ(visa().viOpen(m_rm, nullptr, VI_NO_LOCK, 0, &session), VI_ERROR_INV_RSRC_NAME);
    // The name is absent as well, yet the null output pointer is what gets reported.
    EXPECT_EQ(visa().viOpen(m_rm, kAbsent, VI_NO_LOCK, 0, nullptr), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(visa().viOpen(0x7FFF'FFFF, kAbsent, VI_NO_LOCK, 0, &session), VI_ERROR_INV_OBJECT);
}

TEST_P(VisaContract, ListedNameOpensInEverySpellingOfIt)
{
    std::string name;
    const ViSession first = openFirstInstrument(&name);
    SKIP_WITHOUT_INSTRUMENT(first);
    std::string lower = name;
    // Folds only the ASCII letters, so the result does not depend on the locale. 'U' - 'A' + 'a'
    // gives 'u', and digits and colons pass through unchanged.
    for (char& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // Cuts the last seven characters, so the name has to end in "::INSTR". An instrument named
    // through the environment must therefore be given with its class.
    const std::string withoutClass = name.substr(0, name.size() - std::strlen("::INSTR"));
    // Each one is closed before the next, since a USB interface is opened by one at a time.
    visa().viClose(first);
    for (const std::string& spelling : {lower, withoutClass}) {
        SCOPED_TRACE(spelling);
        ViSession vi = VI_NULL;
        EXPECT_EQ(visa().viOpen(m_rm, spelling.c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        EXPECT_NE(vi, VI_NULL);
        visa().viClose(vi);
    }
}

// --- resource names of every bus -------------------------------------------------------------

// Names of the buses no transport serves yet: the grammar parses them, an open finds nothing.
// Hosts are loopback literals and ports closed ones, so no packet leaves should a transport
// come to try them.
TEST_P(VisaContract, NamesOfEveryBusParseAndOpenFindsNoneWhereNoTransportServesThem)
{
    // viParseRsrcEx is looked up by hand in the copy that SetUp loaded.
    void* handle = dlopen(GetParam().path, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto viParseRsrcEx =
        reinterpret_cast<ViStatus (*)(ViSession, ViConstRsrc, ViPUInt16, ViPUInt16, ViChar*,
                                      ViChar*, ViChar*)>(dlsym(handle, "viParseRsrcEx"));
    // Only drops the extra reference taken above. The fixture still holds the library, so the
    // function pointer stays valid for the whole row.
    dlclose(handle);
    ASSERT_NE(viParseRsrcEx, nullptr);
    // Each parsed row shows what the library fills in: no board number becomes 0, no class becomes
    // INSTR, and the bus prefix and class turn to upper case. "tcpip1::[::1]::1::socket" thus
    // expands to "TCPIP1::[::1]::1::SOCKET", while a device path keeps its spelling. A single
    // plain word could be an alias, so it is not found rather than malformed. Port 65536 is one
    // past the largest TCP port, 65535.
    const struct {
        const char* name;
        ViStatus parsed;
        ViUInt16 type;
        ViUInt16 board;
        const char* resourceClass;
        const char* expanded;
    } rows[] = {
        {"TCPIP::127.0.0.1::hislip0,1", VI_SUCCESS, 6, 0, "INSTR",
         "TCPIP0::127.0.0.1::hislip0,1::INSTR"},
        // A refused port: VI_ERROR_RSRC_NFOUND at once, even with an open time-out of 0.
        {"tcpip1::[::1]::1::socket", VI_SUCCESS, 6, 1, "SOCKET", "TCPIP1::[::1]::1::SOCKET"},
        {"ASRL7", VI_SUCCESS, 4, 7, "INSTR", "ASRL7::INSTR"},
        {"ASRL/dev/ttyBenchTalkAbsent::INSTR", VI_SUCCESS, 4, 0, "INSTR",
         "ASRL/dev/ttyBenchTalkAbsent::INSTR"},
        {"GPIB::12::3", VI_SUCCESS, 1, 0, "INSTR", "GPIB0::12::3::INSTR"},
        {"VXI::1::BACKPLANE", VI_SUCCESS, 2, 0, "BACKPLANE", "VXI0::1::BACKPLANE"},
        {"GPIB-VXI1::9", VI_SUCCESS, 3, 1, "INSTR", "GPIB-VXI1::9::INSTR"},
        {"BenchTalkAbsentAlias", VI_ERROR_RSRC_NFOUND, 0, 0, "", ""},
        {"TCPIP::127.0.0.1::65536::SOCKET", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""},
        {"TCPIP::[::1::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""},
        {"GPIB0::31::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ViUInt16 type = 99;
        ViUInt16 board = 99;
        std::array<ViChar, VI_FIND_BUFLEN> resourceClass{};
        std::array<ViChar, VI_FIND_BUFLEN> expanded{};
        std::array<ViChar, VI_FIND_BUFLEN> alias{};
        ASSERT_EQ(viParseRsrcEx(m_rm, row.name, &type, &board, resourceClass.data(),
                                expanded.data(), alias.data()),
                  row.parsed)
            << statusText(row.parsed);
        // The outputs are compared only after a successful parse; the table makes no promise about
        // them after a failure.
        if (row.parsed == VI_SUCCESS) {
            EXPECT_EQ(type, row.type);
            EXPECT_EQ(board, row.board);
            EXPECT_STREQ(resourceClass.data(), row.resourceClass);
            EXPECT_STREQ(expanded.data(), row.expanded);
            EXPECT_STREQ(alias.data(), "");
        }
        ViSession session = kUntouched;
        // Parser and open must agree: a name that parses gives "not found", and one that does not
        // is refused by viOpen with the parser's own status.
        EXPECT_EQ(visa().viOpen(m_rm, row.name, VI_NO_LOCK, 0, &session),
                  row.parsed == VI_SUCCESS ? VI_ERROR_RSRC_NFOUND : row.parsed);
        EXPECT_EQ(session, VI_NULL);
    }
}

// --- formatted I/O --------------------------------------------------------------------------

TEST_P(VisaContract, QueryWithTheFormatsOwnEscapeIsAnswered)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    const std::string answer = identity(vi);
    EXPECT_FALSE(answer.empty());
    // "%t" hands over the final newline as part of the answer, and other rows count on that when
    // they compare lengths.
    EXPECT_EQ(answer.back(), '\n');
}

TEST_P(VisaContract, FormatsAreRefusedBeforeAnyByteMoves)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    // Defined by VISA but not taken here: not supported; no directive at all: invalid.
    const SearchRow writes[] = {
        {"%d\n", VI_ERROR_NSUP_FMT},     {"%d", VI_ERROR_NSUP_FMT},
        {"*IDN?%5s", VI_ERROR_NSUP_FMT}, {"%c", VI_ERROR_NSUP_FMT},
        {"%s %x", VI_ERROR_NSUP_FMT},    {"trailing %", VI_ERROR_INV_FMT},
        {"*IDN?\n%-", VI_ERROR_INV_FMT}, {"*IDN?\n%q", VI_ERROR_INV_FMT},
    };
    const SimHarness folder("contract-formats");
    const auto log = folder.folder() / "calls.log";
    {
        const ScopedEnvironment logged(GetParam().logVariable, log.string());
        for (const SearchRow& row : writes) {
            SCOPED_TRACE(row.expression);
            // The format has to be checked to its end before anything is sent. "*IDN?\n%q" begins
            // with a complete query, so a library that sent text as it went along would leave an
            // unasked answer waiting.
            EXPECT_EQ(visaPrintf(visa(), vi, row.expression, "*IDN?\n"), row.status);
        }
    }
    std::ifstream file(log);
    std::size_t logged = 0;
    // The counter moves with the lines, pairing log line n with row n of the table.
    for (std::string line; std::getline(file, line); ++logged) {
        // Stops before the table is indexed past its end, should the log hold more lines than
        // there were writes.
        ASSERT_LT(logged, std::size(writes));
        EXPECT_TRUE(line.ends_with(" data= status=" + statusText(writes[logged].status)))
            << line << ": a refused write sends nothing";
    }
    // Needed as well as the loop, which would pass without checking anything on an empty log.
    EXPECT_EQ(logged, std::size(writes));
    const std::string answer = identity(vi); // nothing above reached the instrument
    EXPECT_FALSE(answer.empty());

    // One query is left unanswered while all the bad reads are tried. Had any of them taken bytes,
    // the good read at the end would not return the full answer.
    ASSERT_EQ(visaPrintf(visa(), vi, "*IDN?\n"), VI_SUCCESS);
    // As with the writes, a format outside the accepted form is unsupported, while a broken
    // directive is invalid. A width of zero in "%0t" counts as broken, and an empty read format as
    // unsupported.
    const SearchRow reads[] = {
        {"%s", VI_ERROR_NSUP_FMT},  {"%t\n", VI_ERROR_NSUP_FMT}, {"x%t", VI_ERROR_NSUP_FMT},
        {"%xt", VI_ERROR_NSUP_FMT}, {"", VI_ERROR_NSUP_FMT},     {"%0t", VI_ERROR_INV_FMT},
        {"%-5t", VI_ERROR_INV_FMT}, {"%#5t", VI_ERROR_INV_FMT},  {"%5", VI_ERROR_INV_FMT},
        {"%", VI_ERROR_INV_FMT},
    };
    for (const SearchRow& row : reads) {
        SCOPED_TRACE(row.expression);
        char buffer[32];
        std::memset(buffer, kGuard, sizeof buffer);
        EXPECT_EQ(visaScanf(visa(), vi, row.expression, buffer), row.status);
        EXPECT_EQ(buffer[0], kGuard);
    }
    std::vector<char> buffer(4096, kGuard);
    ASSERT_EQ(visaScanf(visa(), vi, "%t", buffer.data()), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer.data()), answer) << "a refused read consumes no answer";
}

TEST_P(VisaContract, ReadCutByItsBoundLeavesTheRestForTheNextRead)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    const std::string answer = identity(vi);
    // The first bounded read can be cut short only if the answer is longer than its five bytes.
    ASSERT_GT(answer.size(), 5u);

    ASSERT_EQ(visaPrintf(visa(), vi, "*IDN?\n"), VI_SUCCESS);
    std::vector<char> buffer(4096, kGuard);
    EXPECT_EQ(visaScanf(visa(), vi, "%5t", buffer.data()), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(std::string(buffer.data()), answer.substr(0, 5));
    // "%5t" stores five characters and the NUL at indexes 0 to 5, so index 6 is the first that
    // must keep the guard.
    EXPECT_EQ(buffer[6], kGuard) << "nothing past the NUL";
    // With "%#t" the count goes in as the room available and comes back as the characters stored:
    // 4 becomes 3, because one place is kept for the NUL.
    ViInt32 count = 4; // the buffer's size, NUL included
    EXPECT_EQ(visaScanf(visa(), vi, "%#t", &count, buffer.data()), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(buffer.data()), answer.substr(5, 3));
    EXPECT_EQ(visaScanf(visa(), vi, "%t", buffer.data()), VI_SUCCESS);
    // Five and three characters have been taken, so the rest begins at offset 8. Nothing may be
    // lost or repeated between the three reads.
    EXPECT_EQ(std::string(buffer.data()), answer.substr(8));
}

// Raw reads in small pieces, as PyVISA's read_raw makes them: each ends at its count, at the
// termination character or at END, exactly where the answer says, whatever the library buffers
// between them; and a clear leaves nothing of a half-read answer.
struct ChunkRow {
    // More than a label: the loop tests whether the name starts with "the count" to pick that
    // row's larger second buffer, so renaming the row changes what it does.
    const char* name;
    ViUInt32 chunk;
    char termChar; // '\0': none
    bool clearAfterFirst;
};

TEST_P(VisaContract, RawReadsInPiecesEndWhereTheAnswerSays)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    void* handle = dlopen(GetParam().path, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto viRead = reinterpret_cast<ViStatus (*)(ViSession, ViPBuf, ViUInt32, ViPUInt32)>(
        dlsym(handle, "viRead"));
    const auto viSetAttribute = reinterpret_cast<ViStatus (*)(ViObject, ViAttr, ViAttrState)>(
        dlsym(handle, "viSetAttribute"));
    const auto viClear = reinterpret_cast<ViStatus (*)(ViSession)>(dlsym(handle, "viClear"));
    dlclose(handle);
    ASSERT_TRUE(viRead && viSetAttribute && viClear);
    const std::string answer = identity(vi);
    // The row with a termination character needs a comma inside the answer.
    ASSERT_NE(answer.find(','), std::string::npos);

    // The second row asks for exactly as many bytes as the answer has, so the count and END are
    // reached together, and END must decide the status.
    const ChunkRow rows[] = {
        {"small pieces across the end", 7, '\0', false},
        {"a piece that ends on END exactly", static_cast<ViUInt32>(answer.size()), '\0', false},
        {"the termination character inside a piece", 64, ',', false},
        {"the count first, then the rest in one read", 5, '\0', false},
        {"a clear after the first piece", 5, '\0', true},
    };
    for (const ChunkRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Set for every row, off as well as on, so that the comma of one row does not cut the
        // reads of the next.
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, row.termChar != '\0'), VI_SUCCESS);
        if (row.termChar != '\0') {
            ASSERT_EQ(
                viSetAttribute(vi, VI_ATTR_TERMCHAR, static_cast<unsigned char>(row.termChar)),
                VI_SUCCESS);
        }
        ASSERT_EQ(visaPrintf(visa(), vi, "*IDN?\n"), VI_SUCCESS);
        std::string got;
        ViStatus status = VI_SUCCESS_MAX_CNT;
        // Starts as "more to come" so that the first read happens. A full piece or a termination
        // character goes on to the next one, while VI_SUCCESS means END and stops, as does an
        // error. The limit of 100 keeps a library that never reports END from hanging the run.
        for (int piece = 0; !viFailed(status) && status != VI_SUCCESS && piece < 100; ++piece) {
            // The first piece has been read by now and the rest is still pending, which is the
            // state the clear has to wipe out.
            if (row.clearAfterFirst && piece == 1) {
                ASSERT_EQ(viClear(vi), VI_SUCCESS);
                break;
            }
            // The count first, then room for all the rest.
            const bool rest = std::string(row.name).starts_with("the count") && piece > 0;
            std::vector<char> buffer(rest ? 4096 : row.chunk, kGuard);
            ViUInt32 count = 0;
            status = viRead(vi, reinterpret_cast<ViPBuf>(buffer.data()),
                            static_cast<ViUInt32>(buffer.size()), &count);
            const std::string text(buffer.data(), count);
            // Offset in the answer where this piece starts; the expected ending is worked out from
            // it and the room offered.
            const std::size_t at = got.size();
            got += text;
            ASSERT_LE(got.size(), answer.size()) << "more than the answer";
            const std::size_t term =
                row.termChar != '\0' ? answer.find(row.termChar, at) : std::string::npos;
            // For an answer "A,BC\n" and a 64-byte piece, the comma is at 1, so the first read
            // ends after two bytes with VI_SUCCESS_TERM_CHAR. The second starts at 2, finds no
            // comma and ends on END. The last condition covers a termination character that is
            // also the final byte: END takes precedence there.
            if (term != std::string::npos && term < at + buffer.size() &&
                term + 1 < answer.size()) {
                EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR) << "at " << at;
                EXPECT_EQ(got.size(), term + 1);
            } else if (at + buffer.size() < answer.size()) {
                // With 16 bytes in pieces of 7, the reads at 0 and 7 end below 16 and must be
                // full. The one at 14 has room up to 21, so it ends on END with two bytes.
                EXPECT_EQ(status, VI_SUCCESS_MAX_CNT) << "at " << at;
                EXPECT_EQ(count, buffer.size());
            } else {
                EXPECT_EQ(status, VI_SUCCESS) << "END on the last byte";
            }
        }
        if (row.clearAfterFirst) {
            // A new query is the test: bytes left over from the cleared answer would appear in
            // front of the new one.
            EXPECT_EQ(identity(vi), answer) << "nothing of the cleared answer is left";
        } else {
            EXPECT_EQ(got, answer);
        }
    }
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE), VI_SUCCESS);
}

TEST_P(VisaContract, ClosingTheManagerEndsItsSessionsAndFindLists)
{
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = {};
    SKIP_WITHOUT_INSTRUMENT(visa().viFindRsrc(m_rm, "USB?*", &list, &count, desc) == VI_SUCCESS);
    ViSession vi = VI_NULL;
    ASSERT_EQ(visa().viOpen(m_rm, desc, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    // Closed while a session and a find list made through it are still open, which is the case
    // under test.
    ASSERT_EQ(visa().viClose(m_rm), VI_SUCCESS);
    EXPECT_EQ(visaPrintf(visa(), vi, "*IDN?\n"), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(visa().viFindNext(list, desc), VI_ERROR_INV_OBJECT);
    // The session ended with its manager, so closing it afterwards is an invalid object and not a
    // second success.
    EXPECT_EQ(visa().viClose(vi), VI_ERROR_INV_OBJECT);
    m_rm = VI_NULL;
}

// --- asynchronous I/O and the formatted-I/O buffers -----------------------------------------

// The operations beyond the app's table, looked up in the library under test for one test.
class OtherOperations {
  public:
    // The load takes a handle of its own, separate from the fixture's. A failure is only
    // remembered, since a constructor cannot end the test; a row must check loaded() before it
    // calls through the table.
    explicit OtherOperations(const char* path) { m_loaded = m_operations.load(path); }
    ~OtherOperations()
    {
        // The handle is null where the library could not be opened, and then there is nothing to
        // release.
        if (m_operations.handle != nullptr) {
            dlclose(m_operations.handle);
        }
    }
    // The destructor releases the handle, so a copy would release it a second time.
    OtherOperations(const OtherOperations&) = delete;
    OtherOperations& operator=(const OtherOperations&) = delete;
    bool loaded() const { return m_loaded; }
    const AllOperations& operator*() const { return m_operations; }
    const AllOperations* operator->() const { return &m_operations; }

  private:
    AllOperations m_operations;
    bool m_loaded = false;
};

struct NoSessionRow {
    const char* what;
    // A plain function pointer, which a lambda converts to only while it captures nothing.
    ViStatus (*call)(const AllOperations& visa, ViObject object);
};

TEST_P(VisaContract, AsyncAndBufferOperationsOnWhatIsNoInstrumentSessionAreRefused)
{
    const OtherOperations more(GetParam().path);
    ASSERT_TRUE(more.loaded()) << dlerror();
    // Static because the lambdas below capture nothing and so could not use an ordinary local
    // array.
    static ViUInt8 buffer[8];
    const NoSessionRow rows[] = {
        {"viReadAsync",
         [](const AllOperations& v, ViObject o) {
             ViJobId job = 0;
             return v.viReadAsync(o, buffer, sizeof buffer, &job);
         }},
        {"viWriteAsync",
         [](const AllOperations& v, ViObject o) {
             ViJobId job = 0;
             return v.viWriteAsync(o, buffer, sizeof buffer, &job);
         }},
        {"viTerminate", [](const AllOperations& v, ViObject o) { return v.viTerminate(o, 0, 1); }},
        {"viBufRead",
         [](const AllOperations& v, ViObject o) {
             ViUInt32 count = 0;
             return v.viBufRead(o, buffer, sizeof buffer, &count);
         }},
        {"viBufWrite",
         [](const AllOperations& v, ViObject o) {
             ViUInt32 count = 0;
             return v.viBufWrite(o, buffer, sizeof buffer, &count);
         }},
        {"viSetBuf",
         [](const AllOperations& v, ViObject o) { return v.viSetBuf(o, VI_READ_BUF, 100); }},
    };
    for (const NoSessionRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(statusText(row.call(*more, m_rm)), "VI_ERROR_NSUP_OPER");
        EXPECT_EQ(statusText(row.call(*more, 0x7FFF'FFFF)), "VI_ERROR_INV_OBJECT");
    }

    const SimHarness folder("contract-async-log");
    const auto log = folder.folder() / "calls.log";
    ViJobId job = 0xDEAD;
    {
        const ScopedEnvironment logged(GetParam().logVariable, log.string());
        // The return values are dropped here: the log lines below carry each status, and the loop
        // above has checked the refusals of these operations.
        more->viReadAsync(m_rm, buffer, 4, &job);
        more->viTerminate(m_rm, 0, 5);
        more->viSetBuf(m_rm, VI_WRITE_BUF, 100);
    }
    EXPECT_EQ(job, 0xDEADu) << "a refused job writes no id";
    const std::string rm = std::to_string(m_rm);
    // The refused read logs job=0 although the caller's variable keeps 0xDEAD, so the log shows
    // that no job was made rather than what the variable held.
    const std::vector<std::string> expected = {
        "viReadAsync vi=" + rm + " count=4 job=0 status=VI_ERROR_NSUP_OPER",
        "viTerminate vi=" + rm + " degree=0 job=5 status=VI_ERROR_NSUP_OPER",
        "viSetBuf vi=" + rm + " mask=2 size=100 status=VI_ERROR_NSUP_OPER",
    };
    std::vector<std::string> lines;
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
}

// The next I/O completion of the session, its attributes as a client reads them.
struct CompletionSeen {
    // Result of the wait itself, kept apart from status, which is the result of the job. The other
    // fields mean something only if this is no error.
    ViStatus waited = VI_ERROR_TMO;
    ViJobId job = 0;
    ViStatus status = VI_SUCCESS;
    std::size_t count = 0;
    void* buffer = nullptr;
    std::string operation;
};

CompletionSeen nextCompletion(const AllOperations& visa, ViSession vi)
{
    CompletionSeen seen;
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    // Waits up to ten seconds. On a failure there is no event to read, so the defaults go back and
    // the caller checks waited first.
    seen.waited = visa.viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 10000, &type, &context);
    if (viFailed(seen.waited)) {
        return seen;
    }
    EXPECT_EQ(type, VI_EVENT_IO_COMPLETION);
    std::array<ViChar, VI_FIND_BUFLEN> name{};
    EXPECT_EQ(visa.viGetAttribute(context, VI_ATTR_JOB_ID, &seen.job), VI_SUCCESS);
    EXPECT_EQ(visa.viGetAttribute(context, VI_ATTR_STATUS, &seen.status), VI_SUCCESS);
    EXPECT_EQ(visa.viGetAttribute(context, VI_ATTR_RET_COUNT, &seen.count), VI_SUCCESS)
        << "VI_ATTR_RET_COUNT is as wide as the platform's count";
    EXPECT_EQ(visa.viGetAttribute(context, VI_ATTR_BUFFER, &seen.buffer), VI_SUCCESS);
    EXPECT_EQ(visa.viGetAttribute(context, VI_ATTR_OPER_NAME, name.data()), VI_SUCCESS);
    seen.operation = name.data();
    // The event is an object the client has to close. That comes last because the attributes are
    // read through it, and by now their values have been copied out.
    EXPECT_EQ(visa.viClose(context), VI_SUCCESS);
    return seen;
}

TEST_P(VisaContract, JobsWriteAndReadAsTheSynchronousCallsWould)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    const OtherOperations more(GetParam().path);
    ASSERT_TRUE(more.loaded()) << dlerror();
    const std::string answer = identity(vi);
    // Must come before the first job: completions are queued only while the event is enabled, and
    // a job that finished earlier would go unseen.
    ASSERT_EQ(more->viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);

    // A named string and not a literal in the call, because the job works on the caller's memory
    // after viWriteAsync returns, and the completion must report this very address.
    const std::string command = "*IDN?\n";
    ViJobId written = 0;
    ASSERT_EQ(more->viWriteAsync(vi, reinterpret_cast<ViConstBuf>(command.data()),
                                 static_cast<ViUInt32>(command.size()), &written),
              VI_SUCCESS);
    std::vector<ViUInt8> buffer(4096, kGuard);
    ViJobId read = 0;
    // Started without waiting for the write. The library has to run the jobs in the order they
    // were given, or the read would come before the query.
    ASSERT_EQ(more->viReadAsync(vi, buffer.data(), static_cast<ViUInt32>(buffer.size()), &read),
              VI_SUCCESS);
    EXPECT_NE(written, read);

    const CompletionSeen sent = nextCompletion(*more, vi);
    ASSERT_FALSE(viFailed(sent.waited)) << statusText(sent.waited); // the read's may be queued
    EXPECT_EQ(sent.job, written);
    EXPECT_EQ(statusText(sent.status), "VI_SUCCESS");
    EXPECT_EQ(sent.count, command.size());
    EXPECT_EQ(sent.buffer, command.data());
    EXPECT_EQ(sent.operation, "viWriteAsync");
    const CompletionSeen got = nextCompletion(*more, vi);
    // Exactly VI_SUCCESS now, as no third completion can be queued. The earlier wait may also
    // succeed with a status that says more events are waiting.
    ASSERT_EQ(statusText(got.waited), "VI_SUCCESS");
    EXPECT_EQ(got.job, read);
    EXPECT_EQ(statusText(got.status), "VI_SUCCESS") << "END with the last byte";
    EXPECT_EQ(got.buffer, buffer.data());
    EXPECT_EQ(got.operation, "viReadAsync");
    ASSERT_EQ(got.count, answer.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), got.count), answer);
    // Like viRead, the job stores bytes and no terminating NUL, so the byte right after the count
    // is untouched.
    EXPECT_EQ(buffer[got.count], kGuard) << "nothing past the count";
    EXPECT_EQ(more->viTerminate(vi, VI_NULL, read), VI_ERROR_INV_JOB_ID) << "it has ended";
}

// A read waiting for an answer never asked for: terminated, it completes with VI_ERROR_ABORT and
// writes nothing; a new session then finds the instrument as it was.
TEST_P(VisaContract, TerminateEndsAJobUnderWay)
{
    // Kept so that the same instrument can be opened again once this session is closed.
    std::string name;
    const ViSession vi = openFirstInstrument(&name);
    SKIP_WITHOUT_INSTRUMENT(vi);
    const OtherOperations more(GetParam().path);
    ASSERT_TRUE(more.loaded()) << dlerror();
    ASSERT_EQ(more->viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // A long time-out, so the read is still waiting when viTerminate reaches it; ending by
    // time-out would give a different status.
    ASSERT_EQ(more->viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
    std::vector<ViUInt8> buffer(256, kGuard);
    ViJobId job = 0;
    ASSERT_EQ(more->viReadAsync(vi, buffer.data(), static_cast<ViUInt32>(buffer.size()), &job),
              VI_SUCCESS);
    // The degree has to be VI_NULL. A refused call must also leave the job running, which the
    // successful terminate on the next line depends on.
    EXPECT_EQ(more->viTerminate(vi, 1, job), VI_ERROR_INV_DEGREE);
    ASSERT_EQ(more->viTerminate(vi, VI_NULL, job), VI_SUCCESS);
    const CompletionSeen done = nextCompletion(*more, vi);
    ASSERT_EQ(statusText(done.waited), "VI_SUCCESS");
    EXPECT_EQ(done.job, job);
    EXPECT_EQ(statusText(done.status), "VI_ERROR_ABORT");
    EXPECT_EQ(done.count, 0u);
    EXPECT_EQ(more->viTerminate(vi, VI_NULL, job), VI_ERROR_INV_JOB_ID);
    // An id that was not handed out gets the same refusal as one that has ended.
    EXPECT_EQ(more->viTerminate(vi, VI_NULL, job + 1000), VI_ERROR_INV_JOB_ID);
    ASSERT_EQ(more->viClose(vi), VI_SUCCESS);
    // Counted after the close, so a byte stored late by a job on its way out would be caught too.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kGuard), 256);

    ViSession again = VI_NULL;
    ASSERT_EQ(more->viOpen(m_rm, name.c_str(), VI_NO_LOCK, 0, &again), VI_SUCCESS);
    EXPECT_FALSE(identity(again).empty());
}

// What viBufWrite holds back goes out with the next flush or viPrintf, in the same message.
struct BufferedWriteRow {
    const char* name;
    ViUInt32 bufferSize;  // 0: as the session has it
    ViUInt16 mode;        // VI_ATTR_WR_BUF_OPER_MODE
    const char* buffered; // through viBufWrite
    ViUInt16 flushMask;   // then viFlush, unless 0
    const char* printed;  // then viPrintf, unless empty
};

TEST_P(VisaContract, BufferedWritesGoOutWithTheNextFlushOrPrintf)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    const OtherOperations more(GetParam().path);
    ASSERT_TRUE(more.loaded()) << dlerror();
    const std::string answer = identity(vi);
    // Every row must get exactly one full "*IDN?" message to the instrument. "*ID" in the buffer
    // and "N?\\n" from viPrintf join into one. Six bytes through a two-byte buffer leave in parts
    // but must still count as a single message. In the discarded row, "garbage" must not reach the
    // instrument ahead of the query.
    const BufferedWriteRow rows[] = {
        {"flushed", 0, VI_FLUSH_WHEN_FULL, "*IDN?\n", VI_WRITE_BUF, ""},
        {"ended by viPrintf", 0, VI_FLUSH_WHEN_FULL, "*ID", 0, "N?\\n"},
        {"discarded", 0, VI_FLUSH_WHEN_FULL, "garbage", VI_WRITE_BUF_DISCARD, "*IDN?\\n"},
        {"full twice over, then flushed", 2, VI_FLUSH_WHEN_FULL, "*IDN?\n", VI_WRITE_BUF, ""},
        {"flushed at every access", 0, VI_FLUSH_ON_ACCESS, "*IDN?\n", 0, ""},
    };
    for (const BufferedWriteRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A size of 0 in the row becomes 4096, which also undoes the two-byte buffer of an earlier
        // row.
        ASSERT_EQ(more->viSetBuf(vi, VI_WRITE_BUF, row.bufferSize ? row.bufferSize : 4096),
                  VI_SUCCESS);
        ASSERT_EQ(more->viSetAttribute(vi, VI_ATTR_WR_BUF_OPER_MODE, row.mode), VI_SUCCESS);
        const std::string bytes = row.buffered;
        ViUInt32 taken = 0;
        ASSERT_EQ(more->viBufWrite(vi, reinterpret_cast<ViConstBuf>(bytes.data()),
                                   static_cast<ViUInt32>(bytes.size()), &taken),
                  VI_SUCCESS);
        // All bytes are reported as taken even when they are only held back in the buffer.
        EXPECT_EQ(taken, bytes.size());
        if (row.flushMask != 0) {
            ASSERT_EQ(more->viFlush(vi, row.flushMask), VI_SUCCESS);
        }
        if (*row.printed != '\0') {
            ASSERT_EQ(visaPrintf(visa(), vi, row.printed), VI_SUCCESS);
        }
        std::vector<char> text(4096, kGuard);
        // The answer is the proof that the message arrived complete and ended, since the
        // instrument replies to nothing less.
        EXPECT_EQ(visaScanf(visa(), vi, "%t", text.data()), VI_SUCCESS);
        EXPECT_EQ(std::string(text.data()), answer);
    }
    EXPECT_EQ(more->viFlush(vi, VI_WRITE_BUF), VI_SUCCESS) << "an empty buffer sends nothing";
}

TEST_P(VisaContract, BufferedReadsShareTheBufferScanfReads)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    const OtherOperations more(GetParam().path);
    ASSERT_TRUE(more.loaded()) << dlerror();
    const std::string answer = identity(vi);
    ASSERT_GT(answer.size(), 5u);
    ASSERT_EQ(visaPrintf(visa(), vi, "*IDN?\n"), VI_SUCCESS);
    std::array<ViUInt8, 5> piece{};
    ViUInt32 count = 0;
    // Stops at the count with more of the answer to come, so the status is that of a cut read and
    // not of END.
    EXPECT_EQ(more->viBufRead(vi, piece.data(), piece.size(), &count), VI_SUCCESS_MAX_CNT);
    ASSERT_EQ(count, piece.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(piece.data()), count), answer.substr(0, 5));
    std::vector<char> text(4096, kGuard);
    EXPECT_EQ(visaScanf(visa(), vi, "%t", text.data()), VI_SUCCESS);
    // Whatever the library fetched beyond the five bytes must be there for viScanf, which goes on
    // at offset 5 with no gap.
    EXPECT_EQ(std::string(text.data()), answer.substr(5));
}

struct SetBufRow {
    ViUInt16 mask;
    ViStatus status;
};

TEST_P(VisaContract, SetBufSizesTheFormattedBuffersAndTheirAttributesSayHow)
{
    const ViSession vi = openFirstInstrument();
    SKIP_WITHOUT_INSTRUMENT(vi);
    const OtherOperations more(GetParam().path);
    ASSERT_TRUE(more.loaded()) << dlerror();
    // Read before anything is changed, so these are the modes a new session starts with.
    ViUInt16 mode = 0;
    ASSERT_EQ(more->viGetAttribute(vi, VI_ATTR_RD_BUF_OPER_MODE, &mode), VI_SUCCESS);
    EXPECT_EQ(mode, VI_FLUSH_DISABLE);
    ASSERT_EQ(more->viGetAttribute(vi, VI_ATTR_WR_BUF_OPER_MODE, &mode), VI_SUCCESS);
    EXPECT_EQ(mode, VI_FLUSH_WHEN_FULL);
    // The rows build on each other: the sizes checked after the loop are those left by the last
    // row that changed each buffer, so their order matters.
    const SetBufRow rows[] = {
        {VI_READ_BUF, VI_SUCCESS},
        {VI_WRITE_BUF, VI_SUCCESS},
        {VI_READ_BUF | VI_WRITE_BUF, VI_SUCCESS},
        {VI_IO_IN_BUF, VI_WARN_NSUP_BUF},
        {VI_READ_BUF | VI_IO_OUT_BUF, VI_WARN_NSUP_BUF},
        {0, VI_ERROR_INV_MASK},
        {VI_READ_BUF_DISCARD, VI_ERROR_INV_MASK},
        {0x100, VI_ERROR_INV_MASK},
    };
    for (const SetBufRow& row : rows) {
        SCOPED_TRACE(row.mask);
        // Each row asks for a different size, 1000 plus its mask, so the size found later tells
        // which row set it.
        EXPECT_EQ(statusText(more->viSetBuf(vi, row.mask, 1000 + row.mask)),
                  statusText(row.status));
    }
    ViUInt32 size = 0;
    ASSERT_EQ(more->viGetAttribute(vi, VI_ATTR_RD_BUF_SIZE, &size), VI_SUCCESS);
    // 1033, from the row that pairs VI_READ_BUF (1) with VI_IO_OUT_BUF (32). The warning covers
    // only the unsupported part, and the read buffer is still resized. The invalid masks that
    // follow change nothing.
    EXPECT_EQ(size, 1000u + (VI_READ_BUF | VI_IO_OUT_BUF));
    ASSERT_EQ(more->viGetAttribute(vi, VI_ATTR_WR_BUF_SIZE, &size), VI_SUCCESS);
    // 1003, from the row that set both formatted buffers (1 and 2), the last one that named the
    // write buffer.
    EXPECT_EQ(size, 1000u + (VI_READ_BUF | VI_WRITE_BUF));
    // The size can be read as an attribute but changed only through viSetBuf.
    EXPECT_EQ(more->viSetAttribute(vi, VI_ATTR_RD_BUF_SIZE, 10), VI_ERROR_ATTR_READONLY);
    // The read buffer accepts no flush-when-full mode and the write buffer cannot have flushing
    // disabled. The attributes exist and can be written, so the value is what gets refused.
    EXPECT_EQ(more->viSetAttribute(vi, VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_WHEN_FULL),
              VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(more->viSetAttribute(vi, VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_DISABLE),
              VI_ERROR_NSUP_ATTR_STATE);
}

// --- the list of operations -----------------------------------------------------------------

struct Listed {
    const char* name;
    int ordinal;
};
// Turns one entry of the shared list into an initializer: #name gives the operation's name as
// text, and the other arguments are dropped. The tables below therefore follow the list without
// being edited by hand.
#define BENCHTALK_LISTED(context, name, operation, method, ordinal, ...) {#name, ordinal},
// The list takes one macro for the app's operations and one for the others. BENCHTALK_VISA_SKIP in
// the second place leaves the others out, and the table below uses BENCHTALK_LISTED for both to
// get them all.
constexpr Listed kAppOperations[] = {
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_LISTED, BENCHTALK_VISA_SKIP, )};
constexpr Listed kAllOperations[] = {
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_LISTED, BENCHTALK_LISTED, )};
#undef BENCHTALK_LISTED

TEST_P(VisaContract, ExportsEveryOperationOfTheList)
{
    void* handle = dlopen(GetParam().path, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const Listed& operation : kAllOperations) {
        // EXPECT and not ASSERT, so one run names every operation that is absent and still reaches
        // the dlclose.
        EXPECT_NE(dlsym(handle, operation.name), nullptr) << operation.name;
    }
    dlclose(handle);
}

// The Windows DLL exports the app's operations by ordinal only, exactly as the list has them.
TEST(Visa32Def, ExportsTheAppsOperationsByTheListsOrdinals)
{
    // Needs no loaded library: it reads the module-definition file as text, from a path fixed at
    // build time.
    std::ifstream file(BENCHTALK_VISA32_DEF);
    ASSERT_TRUE(file) << BENCHTALK_VISA32_DEF;
    std::vector<std::string> exported;
    bool inExports = false;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // Skips blank lines and comments, which start with a semicolon in a module-definition
        // file.
        if (first.empty() || first.starts_with(';')) {
            continue;
        }
        // Statements ahead of EXPORTS are passed over; each line after it is taken as an entry.
        if (first == "EXPORTS") {
            inExports = true;
        } else if (inExports) {
            std::string ordinal;
            std::string noName;
            // An entry reads as name, "@" with the ordinal, then NONAME. A word that is not there
            // stays empty, so an operation exported by name as well gives a string that matches
            // nothing in the list.
            words >> ordinal >> noName;
            exported.push_back(first + " " + ordinal + " " + noName);
        }
    }
    std::vector<std::string> listed;
    for (const Listed& operation : kAppOperations) {
        listed.push_back(std::string(operation.name) + " @" + std::to_string(operation.ordinal) +
                         " NONAME");
    }
    // Both sides are sorted so that the order of lines in the file does not matter. A duplicate,
    // an extra entry or a changed ordinal still makes them differ.
    std::sort(exported.begin(), exported.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(exported, listed);
}

// Runs every row once for each library. The lambda supplies the suffix of the test names, for
// which GoogleTest accepts only letters, digits and underscores, so a new library's name has to
// keep to those.
INSTANTIATE_TEST_SUITE_P(
    Libraries, VisaContract,
    ::testing::Values(Library{"simulated", BENCHTALK_SIMULATED_LIBRARY, "BENCHTALK_SIM_LOG"},
                      Library{"usbtmc", BENCHTALK_USBTMC_LIBRARY, "BENCHTALK_USBTMC_LOG"}),
    [](const ::testing::TestParamInfo<Library>& row) { return std::string(row.param.name); });

} // namespace
