// The serial transport through BenchTalk's VISA library, on pseudo terminals: the data path,
// the line settings as the kernel holds them, END in both directions, flushes, the IEEE 488.2
// strings, and the hostile cases (non-tty paths, an endless stream, a hang-up, cuts).
#include "serial_session.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>

namespace {

// Has to equal the default identity of PtyInstrument, line feed included, because a read returns
// the byte that ended it along with the rest.
constexpr std::string_view kIdentity = "BenchTalk,serial instrument,0,1.0\n";

// --- resources ------------------------------------------------------------------------------

TEST_F(SerialSession, PtyOpensByPathAndAnswersAQuery)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    EXPECT_EQ(get(session, VI_ATTR_INTF_TYPE), VI_INTF_ASRL);
    std::array<ViChar, VI_FIND_BUFLEN> name{};
    EXPECT_EQ(visa().viGetAttribute(session, VI_ATTR_RSRC_NAME, name.data()), VI_SUCCESS);
    EXPECT_EQ(std::string(name.data()), m_instrument->resourceName());
    ASSERT_EQ(write(session, "*IDN?\n"), VI_SUCCESS);
    // The line feed ends the read as END (VI_ATTR_ASRL_END_IN's default)...
    EXPECT_EQ(read(session, 256).data, kIdentity);
    // ...and as the termination character once VI_ATTR_TERMCHAR_EN asks so.
    ASSERT_EQ(set(session, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    // The same query gives the same bytes as before; only the completion status changes, from
    // VI_SUCCESS to VI_SUCCESS_TERM_CHAR.
    ASSERT_EQ(write(session, "*IDN?\n"), VI_SUCCESS);
    const Read answer = read(session, 256);
    EXPECT_EQ(answer.status, VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(answer.data, kIdentity);
    // With no time-out at all, the answer still ends the read.
    ASSERT_EQ(set(session, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
    // With an infinite time-out nothing but the line feed can end this read, so a missed END would
    // show as a test that never finishes.
    ASSERT_EQ(write(session, "ECHO? forever\n"), VI_SUCCESS);
    EXPECT_EQ(read(session, 256).data, "forever\n");
}

TEST_F(SerialSession, NamesThatLeadToNoTtyAreRefusedAndTheNextSessionWorks)
{
    // A well-formed name whose path is no serial line names no resource: VI_ERROR_RSRC_NFOUND,
    // as for a USB device that is not there, and nothing is opened or left behind.
    const char* names[] = {
        "ASRL/etc/passwd::INSTR", "ASRL/dev/null::INSTR", "ASRL/dev/ttyBenchTalkAbsent::INSTR",
        "ASRL/dev::INSTR",        "ASRL0::INSTR",         "ASRL/proc/self/fd/0::INSTR"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A value that is not VI_NULL, so the check below proves that a failed viOpen cleared the
        // handle itself.
        ViSession session = 0xDEADBEEF;
        const auto start = Clock::now();
        const ViStatus status = visa().viOpen(m_rm, name, VI_NO_LOCK, 0, &session);
        // This path leads to whatever standard input is, so it is refused only when that is not a
        // terminal; an open that succeeds is closed and passed over.
        if (std::string_view(name) == "ASRL/proc/self/fd/0::INSTR" && status == VI_SUCCESS) {
            visa().viClose(session); // ctest's standard input may be a terminal
            continue;
        }
        EXPECT_EQ(status, VI_ERROR_RSRC_NFOUND);
        EXPECT_EQ(session, VI_NULL);
        // The refusal must come from looking at the path, not from waiting on it until some
        // time-out.
        EXPECT_LT(millisecondsSince(start), 250);
    }
    // Opening the emulated instrument after all the refusals shows that none of them left state
    // behind that blocks a later session.
    const ViSession session = open();
    ASSERT_EQ(write(session, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(session, 256).data, kIdentity);
}

// The errno another program (an unprivileged user, since root passes TIOCEXCL) gets when it
// opens `path`; 0 when it opens. -1 where this test cannot be that program (not root).
int otherProgramOpens(const std::string& path)
{
    // Only root can take on another user's identity in the child. The node is opened to everybody
    // first, so that a refusal in the child means EBUSY and not missing permissions.
    if (::geteuid() != 0 || ::chmod(path.c_str(), 0666) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because once the user is no longer root the process may not
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(255);
        }
        // O_NOCTTY keeps the line from becoming the child's controlling terminal, and O_NONBLOCK
        // keeps the open from waiting for a carrier.
        const int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(descriptor >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child hands its errno back as its exit status, which holds eight bits; EBUSY fits. A
    // child ended by a signal counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SerialSession, ThePtyIsExclusiveWhileOpenAndOurSessionsShareIt)
{
    // The first call only finds out whether this check can run here; without root the block is
    // skipped and the flag checks below still run.
    if (otherProgramOpens(m_instrument->path()) != -1) {
        EXPECT_EQ(otherProgramOpens(m_instrument->path()), 0);
        const ViSession held = open();
        EXPECT_EQ(otherProgramOpens(m_instrument->path()), EBUSY);
        EXPECT_EQ(visa().viClose(held), VI_SUCCESS);
        EXPECT_EQ(otherProgramOpens(m_instrument->path()), 0);
    }
    // Opened before any session, since an open after TIOCEXCL would itself fail with EBUSY for an
    // ordinary user. The descriptor stays open throughout, so the flag can be asked for at each
    // stage.
    const int probe = ::open(m_instrument->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    const auto exclusive = [probe] {
        int flag = -1;
        EXPECT_EQ(::ioctl(probe, TIOCGEXCL, &flag), 0);
        return flag != 0;
    };
    EXPECT_FALSE(exclusive());
    const ViSession first = open();
    EXPECT_TRUE(exclusive()); // another program's open() gets EBUSY (root alone passes)
    // A second session of ours, by the same name, shares the line and its settings.
    const ViSession second = open();
    ASSERT_NE(second, VI_NULL);
    // Set through one session and read through the other, which shows that the settings belong to
    // the line and not to the session.
    ASSERT_EQ(set(first, VI_ATTR_ASRL_BAUD, 57600), VI_SUCCESS);
    EXPECT_EQ(get(second, VI_ATTR_ASRL_BAUD), 57600);
    ASSERT_EQ(write(second, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(second, 256).data, kIdentity);
    // Closing the first of two sessions must not give up the exclusive hold, which the second
    // still relies on.
    EXPECT_EQ(visa().viClose(first), VI_SUCCESS);
    EXPECT_TRUE(exclusive());
    EXPECT_EQ(visa().viClose(second), VI_SUCCESS);
    EXPECT_FALSE(exclusive()); // given back with the last session
    ::close(probe);
}

// Two different resource names that lead to one node must be recognised as the same line.
// Otherwise each would keep its own settings, and writes from two threads could mix on the wire.
TEST_F(SerialSession, TwoNamesOfOneLineShareItsSettingsAndTakeTurns)
{
    // A stable link, as /dev/serial/by-id/... is to /dev/ttyUSB0.
    const std::string link = "/tmp/benchtalk-serial-link-" + std::to_string(::getpid());
    ASSERT_EQ(::symlink(m_instrument->path().c_str(), link.c_str()), 0);
    const ViSession byPath = open();
    // The link is removed right after this open, so everything that follows works without the name
    // still being there.
    const ViSession byLink = open("ASRL" + link + "::INSTR");
    ::unlink(link.c_str());
    ASSERT_NE(byLink, VI_NULL);
    ASSERT_EQ(set(byLink, VI_ATTR_ASRL_BAUD, 19200), VI_SUCCESS);
    EXPECT_EQ(get(byPath, VI_ATTR_ASRL_BAUD), 19200);
    // Queries from both at once each get their own answer.
    std::thread other([&] {
        // Both threads only write; the answers are never read, and the check is made on the bytes
        // that reached the instrument. An ASSERT that fails in here leaves the lambda alone, not
        // the test.
        for (int i = 0; i < 20; ++i) {
            const std::string query = "ECHO? link " + std::to_string(i) + "\n";
            ASSERT_EQ(write(byLink, query), VI_SUCCESS);
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(write(byPath, "*IDN?\n"), VI_SUCCESS);
    }
    other.join();
    // Works out the total length to wait for: 20 times 6 bytes for the identity queries, ten
    // echoes of 13 bytes and ten of 14, which makes 390.
    std::size_t expected = 0;
    for (int i = 0; i < 20; ++i) {
        expected +=
            std::string_view("*IDN?\n").size() + ("ECHO? link " + std::to_string(i) + "\n").size();
    }
    const std::string received = m_instrument->awaitReceived(expected, std::chrono::seconds(2));
    EXPECT_EQ(received.size(), expected);
    // No message was torn apart by the other's.
    std::size_t idn = 0;
    std::size_t echo = 0;
    // Splits what arrived at its line feeds. If two messages were interleaved, a piece would match
    // neither pattern and a count would fall short of 20, although the total length was still
    // right.
    for (std::size_t from = 0, to = 0; (to = received.find('\n', from)) != std::string::npos;
         from = to + 1) {
        const std::string_view line(received.data() + from, to - from);
        idn += line == "*IDN?" ? 1u : 0u;
        echo += line.starts_with("ECHO? link ") ? 1u : 0u;
    }
    EXPECT_EQ(idn, 20u);
    EXPECT_EQ(echo, 20u);
}

TEST_F(SerialSession, TheSearchListsNoPty)
{
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    std::array<ViChar, VI_FIND_BUFLEN> name{};
    // The search covers the machine the test runs on, so finding nothing is a valid outcome, and
    // real ports may be listed; what must not appear is a pseudo terminal.
    const ViStatus status = visa().viFindRsrc(m_rm, "ASRL?*", &list, &count, name.data());
    if (status == VI_ERROR_RSRC_NFOUND) {
        return;
    }
    ASSERT_EQ(status, VI_SUCCESS);
    for (ViUInt32 i = 0; i < count; ++i) {
        EXPECT_EQ(std::string_view(name.data()).find("/dev/pts/"), std::string_view::npos);
        EXPECT_TRUE(std::string_view(name.data()).starts_with("ASRL")) << name.data();
        // viFindRsrc already returned the first name, so viFindNext is called one time fewer than
        // the count; calling it after the last would fail.
        if (i + 1 < count) {
            ASSERT_EQ(visa().viFindNext(list, name.data()), VI_SUCCESS);
        }
    }
    visa().viClose(list);
}

// --- line settings --------------------------------------------------------------------------

struct SettingRow {
    const char* what;
    ViAttr attribute;
    ViAttrState value;
    ViStatus status;
    // For a refused value this is what an earlier row, or the default, left in place.
    std::int64_t readBack; // the attribute's value afterwards
    // What the kernel holds for the line afterwards; null where a pty cannot show it.
    std::function<bool(const PtyInstrument&)> line;
};

// Compares only the bits under the mask, so multi-bit fields work too: CSIZE with CS8 asks whether
// the whole character size field says 8 bits.
bool cflag(const PtyInstrument& pty, tcflag_t mask, tcflag_t value)
{
    return (pty.line().c_cflag & mask) == value;
}

// The rows run in order on one session, and later rows depend on earlier ones: rate 0 must leave
// the 250000 set just before it, and refused flow modes must leave XON/XOFF in place. Moving or
// removing a row can change what the rows after it should read back.
TEST_F(SerialSession, LineSettingsReachTheLineOrAreRefusedLeavingItAsItWas)
{
    const SettingRow rows[] = {
        {"a standard rate", VI_ATTR_ASRL_BAUD, 115200, VI_SUCCESS, 115200,
         [](const PtyInstrument& p) { return p.outputRate() == 115200; }},
        {"any rate (termios2)", VI_ATTR_ASRL_BAUD, 250000, VI_SUCCESS, 250000,
         [](const PtyInstrument& p) { return p.outputRate() == 250000; }},
        {"rate 0 would hang the line up", VI_ATTR_ASRL_BAUD, 0, VI_ERROR_NSUP_ATTR_STATE, 250000,
         [](const PtyInstrument& p) { return p.outputRate() == 250000; }},
        // The pty driver forces 8 data bits and no parity: the read-back catches it.
        {"7 data bits on a pty", VI_ATTR_ASRL_DATA_BITS, 7, VI_ERROR_NSUP_ATTR_STATE, 8,
         [](const PtyInstrument& p) { return cflag(p, CSIZE, CS8); }},
        {"even parity on a pty", VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_EVEN, VI_ERROR_NSUP_ATTR_STATE,
         VI_ASRL_PAR_NONE, [](const PtyInstrument& p) { return cflag(p, PARENB, 0); }},
        {"4 data bits", VI_ATTR_ASRL_DATA_BITS, 4, VI_ERROR_NSUP_ATTR_STATE, 8, nullptr},
        {"9 data bits", VI_ATTR_ASRL_DATA_BITS, 9, VI_ERROR_NSUP_ATTR_STATE, 8, nullptr},
        {"8 data bits", VI_ATTR_ASRL_DATA_BITS, 8, VI_SUCCESS, 8, nullptr},
        {"no such parity", VI_ATTR_ASRL_PARITY, 5, VI_ERROR_NSUP_ATTR_STATE, VI_ASRL_PAR_NONE,
         nullptr},
        {"two stop bits", VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_TWO, VI_SUCCESS, VI_ASRL_STOP_TWO,
         [](const PtyInstrument& p) { return cflag(p, CSTOPB, CSTOPB); }},
        {"1.5 stop bits need 5 data bits", VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE5,
         VI_ERROR_NSUP_ATTR_STATE, VI_ASRL_STOP_TWO, nullptr},
        {"one stop bit", VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE, VI_SUCCESS, VI_ASRL_STOP_ONE,
         [](const PtyInstrument& p) { return cflag(p, CSTOPB, 0); }},
        {"no such stop bits", VI_ATTR_ASRL_STOP_BITS, 11, VI_ERROR_NSUP_ATTR_STATE,
         VI_ASRL_STOP_ONE, nullptr},
        {"XON/XOFF", VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_XON_XOFF, VI_SUCCESS,
         VI_ASRL_FLOW_XON_XOFF,
         [](const PtyInstrument& p) {
             // Both directions have to be on: IXON lets received characters stop our output, and
             // IXOFF makes the kernel send them to hold back input.
             return (p.line().c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
         }},
        {"RTS/CTS needs modem lines", VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_RTS_CTS,
         VI_ERROR_NSUP_ATTR_STATE, VI_ASRL_FLOW_XON_XOFF,
         [](const PtyInstrument& p) { return cflag(p, CRTSCTS, 0); }},
        {"Linux has no DTR/DSR flow", VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_DTR_DSR,
         VI_ERROR_NSUP_ATTR_STATE, VI_ASRL_FLOW_XON_XOFF, nullptr},
        {"no flow control", VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_NONE, VI_SUCCESS,
         VI_ASRL_FLOW_NONE,
         [](const PtyInstrument& p) { return (p.line().c_iflag & (IXON | IXOFF)) == 0; }},
        {"XON character", VI_ATTR_ASRL_XON_CHAR, 0x05, VI_SUCCESS, 0x05,
         [](const PtyInstrument& p) { return p.line().c_cc[VSTART] == 0x05; }},
        {"XOFF character", VI_ATTR_ASRL_XOFF_CHAR, 0x06, VI_SUCCESS, 0x06,
         [](const PtyInstrument& p) { return p.line().c_cc[VSTOP] == 0x06; }},
        {"XON past a byte", VI_ATTR_ASRL_XON_CHAR, 0x100, VI_ERROR_NSUP_ATTR_STATE, 0x05, nullptr},
        {"break length", VI_ATTR_ASRL_BREAK_LEN, 100, VI_SUCCESS, 100, nullptr},
        {"break length 0", VI_ATTR_ASRL_BREAK_LEN, 0, VI_ERROR_NSUP_ATTR_STATE, 100, nullptr},
        {"break length past 500 ms", VI_ATTR_ASRL_BREAK_LEN, 501, VI_ERROR_NSUP_ATTR_STATE, 100,
         nullptr},
        {"RS-232 as a DTE", VI_ATTR_ASRL_WIRE_MODE, VI_ASRL_WIRE_232_DTE, VI_SUCCESS,
         VI_ASRL_WIRE_232_DTE, nullptr},
        {"RS-485", VI_ATTR_ASRL_WIRE_MODE, VI_ASRL_WIRE_485_4, VI_ERROR_NSUP_ATTR_STATE,
         VI_ASRL_WIRE_232_DTE, nullptr},
        {"no received break ends a read", VI_ATTR_ASRL_END_IN, VI_ASRL_END_BREAK,
         VI_ERROR_NSUP_ATTR_STATE, VI_ASRL_END_TERMCHAR, nullptr},
        {"a pty sends no break", VI_ATTR_ASRL_END_OUT, VI_ASRL_END_BREAK, VI_ERROR_NSUP_ATTR_STATE,
         VI_ASRL_END_NONE, nullptr},
        {"a replacement the kernel cannot make", VI_ATTR_ASRL_REPLACE_CHAR, '?',
         VI_ERROR_NSUP_ATTR_STATE, 0, nullptr},
        {"discard NUL", VI_ATTR_ASRL_DISCARD_NULL, VI_TRUE, VI_SUCCESS, VI_TRUE, nullptr},
        {"IEEE 488.2 strings", VI_ATTR_IO_PROT, VI_PROT_4882_STRS, VI_SUCCESS, VI_PROT_4882_STRS,
         nullptr},
        {"no other protocol", VI_ATTR_IO_PROT, 3, VI_ERROR_NSUP_ATTR_STATE, VI_PROT_4882_STRS,
         nullptr},
        {"CTS is read from the line", VI_ATTR_ASRL_CTS_STATE, VI_STATE_ASSERTED,
         VI_ERROR_ATTR_READONLY, VI_STATE_UNKNOWN, nullptr},
        {"bytes waiting are counted, not set", VI_ATTR_ASRL_AVAIL_NUM, 1, VI_ERROR_ATTR_READONLY, 0,
         nullptr},
    };
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    for (const SettingRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(set(session, row.attribute, row.value), row.status);
        std::int64_t value = get(session, row.attribute);
        // VI_STATE_UNKNOWN is -1 in a 16-bit signed attribute, so it has to be read as signed to
        // compare equal.
        if (row.attribute == VI_ATTR_ASRL_CTS_STATE) {
            value = getSigned16(session, row.attribute);
        }
        EXPECT_EQ(value, row.readBack);
        // Checks the kernel's own view besides the attribute, so a value that was only remembered
        // by the session and never applied is caught.
        if (row.line) {
            EXPECT_TRUE(row.line(*m_instrument));
        }
    }
    // Refusals left the line working.
    ASSERT_EQ(write(session, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(session, 256).data, kIdentity);
}

// Checks the defaults at both ends where it can: the attributes the session reports, and the
// termios the kernel holds.
TEST_F(SerialSession, ASessionStartsAtTheDefaultsAndAPtyHasNoModemLinesOrBreak)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_BAUD), 9600);
    EXPECT_EQ(m_instrument->outputRate(), 9600u);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_DATA_BITS), 8);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_PARITY), VI_ASRL_PAR_NONE);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_STOP_BITS), VI_ASRL_STOP_ONE);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_FLOW_CNTRL), VI_ASRL_FLOW_NONE);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_END_IN), VI_ASRL_END_TERMCHAR);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_END_OUT), VI_ASRL_END_NONE);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_XON_CHAR), 0x11);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_XOFF_CHAR), 0x13);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_ALLOW_TRANSMIT), VI_TRUE);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_DISCARD_NULL), VI_FALSE);
    EXPECT_EQ(getSigned16(session, VI_ATTR_ASRL_BREAK_LEN), 250);
    EXPECT_EQ(getSigned16(session, VI_ATTR_ASRL_BREAK_STATE), VI_STATE_UNASSERTED);
    EXPECT_EQ(getSigned16(session, VI_ATTR_ASRL_WIRE_MODE), VI_ASRL_WIRE_232_DTE);
    const termios line = m_instrument->line();
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u); // raw: no line editing, no echo
    // With output processing on, the kernel could turn a line feed into carriage return and line
    // feed, altering what is sent.
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    // CLOCAL makes the kernel ignore the modem status lines, so a three-wire cable without carrier
    // detect can still be used.
    EXPECT_NE(line.c_cflag & CLOCAL, 0u);
    for (const ViAttr modem :
         {VI_ATTR_ASRL_CTS_STATE, VI_ATTR_ASRL_DSR_STATE, VI_ATTR_ASRL_DCD_STATE,
          VI_ATTR_ASRL_RI_STATE, VI_ATTR_ASRL_DTR_STATE, VI_ATTR_ASRL_RTS_STATE}) {
        EXPECT_EQ(getSigned16(session, modem), VI_STATE_UNKNOWN) << std::hex << modem;
    }
    // Driving them, or a break, is refused rather than pretended; releasing a break is not.
    const auto unsigned16 = [](ViInt16 v) {
        // Goes through the 16-bit unsigned type first, so -1 becomes 0xFFFF; converting it
        // straight to the wider attribute type would extend the sign into the upper bits.
        return static_cast<ViAttrState>(static_cast<ViUInt16>(v));
    };
    EXPECT_EQ(set(session, VI_ATTR_ASRL_DTR_STATE, VI_STATE_ASSERTED), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(set(session, VI_ATTR_ASRL_RTS_STATE, VI_STATE_UNASSERTED), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(set(session, VI_ATTR_ASRL_BREAK_STATE, VI_STATE_ASSERTED), VI_ERROR_NSUP_ATTR_STATE);
    // Accepted because the break is already released, so the request asks for nothing the pty
    // cannot do.
    EXPECT_EQ(set(session, VI_ATTR_ASRL_BREAK_STATE, VI_STATE_UNASSERTED), VI_SUCCESS);
    EXPECT_EQ(set(session, VI_ATTR_ASRL_BREAK_STATE, unsigned16(VI_STATE_UNKNOWN)),
              VI_ERROR_NSUP_ATTR_STATE);
}

// --- END ------------------------------------------------------------------------------------

struct EndInRow {
    const char* what;
    ViUInt16 endIn;
    bool termCharEnabled;
    char termChar;
    bool discardNull;
    std::string sent;
    ViUInt32 count;
    // The results of successive reads of the one `sent` string, each starting where the read
    // before it stopped.
    std::vector<Read> reads; // in order
};

TEST_F(SerialSession, ReadsEndAsTheEndInModeSays)
{
    // In the count row, four bytes of "abcdef\n" are taken and the next read finds "ef\n" still
    // kept. Under END_NONE the line feed ends nothing, so the leftover "\n" comes back with
    // VI_ERROR_TMO: a read that times out still hands over what it has. In the last-bit rows 0xE3
    // and 0x80 end a read because their top bit is set. Strings with NUL bytes give their length,
    // as they would otherwise stop at the first one.
    const EndInRow rows[] = {
        {"the term char is END",
         VI_ASRL_END_TERMCHAR,
         false,
         '\n',
         false,
         "ab\ncd\n",
         64,
         {{VI_SUCCESS, "ab\n"}, {VI_SUCCESS, "cd\n"}}},
        {"and the term char with TERMCHAR_EN",
         VI_ASRL_END_TERMCHAR,
         true,
         '\n',
         false,
         "ab\ncd\n",
         64,
         {{VI_SUCCESS_TERM_CHAR, "ab\n"}, {VI_SUCCESS_TERM_CHAR, "cd\n"}}},
        {"another term char",
         VI_ASRL_END_TERMCHAR,
         false,
         'X',
         false,
         "a\nbXc\nX",
         64,
         {{VI_SUCCESS, "a\nbX"}, {VI_SUCCESS, "c\nX"}}},
        {"the count",
         VI_ASRL_END_TERMCHAR,
         false,
         '\n',
         false,
         "abcdef\n",
         4,
         {{VI_SUCCESS_MAX_CNT, "abcd"}, {VI_SUCCESS, "ef\n"}}},
        {"nothing but the count",
         VI_ASRL_END_NONE,
         false,
         '\n',
         false,
         "ab\ncd\n",
         5,
         {{VI_SUCCESS_MAX_CNT, "ab\ncd"}, {VI_ERROR_TMO, "\n"}}},
        {"the term char alone with END_NONE",
         VI_ASRL_END_NONE,
         true,
         '\n',
         false,
         "ab\ncd",
         64,
         {{VI_SUCCESS_TERM_CHAR, "ab\n"}, {VI_ERROR_TMO, "cd"}}},
        {"the last bit",
         VI_ASRL_END_LAST_BIT,
         false,
         '\n',
         false,
         "a\nb\xE3z\x80",
         64,
         {{VI_SUCCESS, "a\nb\xE3"}, {VI_SUCCESS, "z\x80"}}},
        {"the last bit, or the term char first",
         VI_ASRL_END_LAST_BIT,
         true,
         '\n',
         false,
         "a\nb\xE3",
         64,
         {{VI_SUCCESS_TERM_CHAR, "a\n"}, {VI_SUCCESS, "b\xE3"}}},
        {"NUL bytes dropped",
         VI_ASRL_END_TERMCHAR,
         false,
         '\n',
         true,
         std::string("a\0b\0\n", 5),
         64,
         {{VI_SUCCESS, "ab\n"}}},
        {"NUL bytes kept",
         VI_ASRL_END_TERMCHAR,
         false,
         '\n',
         false,
         std::string("a\0b\n", 4),
         64,
         {{VI_SUCCESS, std::string("a\0b\n", 4)}}},
    };
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    // Some rows are meant to end by time-out and wait this long in full, so it is kept short.
    ASSERT_EQ(set(session, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
    m_instrument->mute();
    for (const EndInRow& row : rows) {
        SCOPED_TRACE(row.what);
        // All four attributes are set for every row, so none depends on what the row before left
        // behind.
        ASSERT_EQ(set(session, VI_ATTR_ASRL_END_IN, row.endIn), VI_SUCCESS);
        ASSERT_EQ(set(session, VI_ATTR_TERMCHAR_EN, row.termCharEnabled ? VI_TRUE : VI_FALSE),
                  VI_SUCCESS);
        // Going through unsigned char keeps a character above 0x7F from being sign-extended into a
        // value larger than a byte.
        ASSERT_EQ(set(session, VI_ATTR_TERMCHAR, static_cast<unsigned char>(row.termChar)),
                  VI_SUCCESS);
        ASSERT_EQ(set(session, VI_ATTR_ASRL_DISCARD_NULL, row.discardNull ? VI_TRUE : VI_FALSE),
                  VI_SUCCESS);
        m_instrument->send(row.sent);
        for (const Read& expected : row.reads) {
            const Read got = read(session, row.count);
            EXPECT_EQ(got.status, expected.status);
            EXPECT_EQ(got.data, expected.data);
        }
        // Drops anything a failed row left unread, so that one mismatch does not carry over into
        // the following rows.
        ASSERT_EQ(visa().viFlush(session, VI_ASRL_IN_BUF_DISCARD), VI_SUCCESS);
    }
}

struct EndOutRow {
    const char* what;
    ViUInt16 endOut;
    bool sendEnd;
    char termChar;
    std::string written;
    std::string onTheLine;
};

TEST_F(SerialSession, WritesEndAsTheEndOutModeSays)
{
    // The mode with the last bit clears it on "A\xC2" and sets it on "B": 0x41 stays, 0xC2 becomes
    // 0x42 and 0x42 becomes 0xC2. That literal is written in two pieces because "B" is a hex digit
    // and would otherwise be read as part of the escape before it.
    const EndOutRow rows[] = {
        {"nothing added", VI_ASRL_END_NONE, true, '\n', "AB", "AB"},
        {"the term char added", VI_ASRL_END_TERMCHAR, true, '\n', "AB", "AB\n"},
        {"another term char", VI_ASRL_END_TERMCHAR, true, '#', "AB", "AB#"},
        {"no END, no term char", VI_ASRL_END_TERMCHAR, false, '\n', "AB", "AB"},
        {"the last bit on the last byte alone", VI_ASRL_END_LAST_BIT, true, '\n',
         "A\xC2"
         "B",
         "A\x42\xC2"},
        {"no END, the bytes as they are", VI_ASRL_END_LAST_BIT, false, '\n', "A\xC2", "A\xC2"},
    };
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    m_instrument->mute();
    // The instrument keeps every byte since it was made, so each row is compared with everything
    // written so far and not with its own bytes alone.
    std::string expected;
    for (const EndOutRow& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(set(session, VI_ATTR_ASRL_END_OUT, row.endOut), VI_SUCCESS);
        ASSERT_EQ(set(session, VI_ATTR_SEND_END_EN, row.sendEnd ? VI_TRUE : VI_FALSE), VI_SUCCESS);
        ASSERT_EQ(set(session, VI_ATTR_TERMCHAR, static_cast<unsigned char>(row.termChar)),
                  VI_SUCCESS);
        ViUInt32 count = 0;
        // Calls viWrite directly, since the returned count is checked as well as the status.
        ASSERT_EQ(visa().viWrite(session, reinterpret_cast<ViConstBuf>(row.written.data()),
                                 static_cast<ViUInt32>(row.written.size()), &count),
                  VI_SUCCESS);
        EXPECT_EQ(count, row.written.size()); // the caller's bytes, not what END added
        expected += row.onTheLine;
        EXPECT_EQ(m_instrument->awaitReceived(expected.size(), std::chrono::seconds(2)), expected);
    }
}

// --- flushes, clear, IEEE 488.2 strings --------------------------------------------------------

TEST_F(SerialSession, FlushAndClearDiscardWhatWaitsOnTheLine)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    // Three ways to discard input that must all have the same effect: both what the session has
    // already taken in and what the kernel still queues are gone.
    const std::pair<const char*, std::function<ViStatus()>> discards[] = {
        {"viFlush in", [&] { return visa().viFlush(session, VI_ASRL_IN_BUF); }},
        {"viFlush in, discard", [&] { return visa().viFlush(session, VI_ASRL_IN_BUF_DISCARD); }},
        {"viClear", [&] { return visa().viClear(session); }},
    };
    for (const auto& [what, discard] : discards) {
        SCOPED_TRACE(what);
        // One answer read in part (the rest kept by the session) and one unread on the line.
        ASSERT_EQ(write(session, "ECHO? stale\n"), VI_SUCCESS);
        // Taking two bytes of "stale\n" leaves "ale\n" behind, so input waits in two places once
        // the junk is sent.
        EXPECT_EQ(read(session, 2).data, "st");
        m_instrument->send("junk\n");
        // The junk arrives on its own time, so this polls until all 9 bytes are counted, for about
        // a second at most. Discarding earlier could let late bytes turn up after it.
        for (int tries = 0; tries < 200 && get(session, VI_ATTR_ASRL_AVAIL_NUM) < 9; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(get(session, VI_ATTR_ASRL_AVAIL_NUM), 9); // "ale\n" kept, "junk\n" queued
        EXPECT_EQ(discard(), VI_SUCCESS);
        EXPECT_EQ(get(session, VI_ATTR_ASRL_AVAIL_NUM), 0);
        // A fresh query must get its own answer first; any stale byte left over would come ahead
        // of it.
        ASSERT_EQ(write(session, "*IDN?\n"), VI_SUCCESS);
        EXPECT_EQ(read(session, 256).data, kIdentity);
    }
    // The output side: drained (a pty holds nothing back) or discarded.
    EXPECT_EQ(visa().viFlush(session, VI_ASRL_OUT_BUF), VI_SUCCESS);
    EXPECT_EQ(visa().viFlush(session, VI_ASRL_OUT_BUF_DISCARD), VI_SUCCESS);
}

TEST_F(SerialSession, StatusByteAndTriggerAreIeee4882StringsOnlyWhenAsked)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    ViUInt16 statusByte = 0xFFFF;
    // While the protocol is the normal one, neither call may write anything to the line; the exact
    // comparison of received bytes further down would show it.
    EXPECT_EQ(visa().viReadSTB(session, &statusByte), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(visa().viAssertTrigger(session, VI_TRIG_PROT_DEFAULT), VI_ERROR_NSUP_OPER);
    ASSERT_EQ(set(session, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
    EXPECT_EQ(get(session, VI_ATTR_IO_PROT), VI_PROT_4882_STRS);
    // *OPC sets bit 0 of the event status register and *ESE 1 lets that bit through to the
    // summary, which is bit 5 of the status byte, hence 0x20 below.
    ASSERT_EQ(write(session, "*ESE 1;*OPC\n"), VI_SUCCESS); // event summary on
    EXPECT_EQ(visa().viReadSTB(session, &statusByte), VI_SUCCESS);
    EXPECT_EQ(statusByte, 0x20);
    EXPECT_EQ(visa().viAssertTrigger(session, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    EXPECT_EQ(visa().viAssertTrigger(session, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    // Everything the instrument should have seen, in order: the message written here, one *STB?
    // from viReadSTB and one *TRG for each trigger.
    const std::string sent = "*ESE 1;*OPC\n*STB?\n*TRG\n*TRG\n";
    EXPECT_EQ(m_instrument->awaitReceived(sent.size(), std::chrono::seconds(2)), sent);
    EXPECT_EQ(m_instrument->triggers(), 2);
}

// --- hostile cases ------------------------------------------------------------------------------

TEST_F(SerialSession, AnEndlessStreamEndsAtTheCountOrTheTimeOut)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    constexpr int kTimeoutMs = 300;
    ASSERT_EQ(set(session, VI_ATTR_TMO_VALUE, kTimeoutMs), VI_SUCCESS);
    ASSERT_EQ(write(session, "ENDLESS?\n"), VI_SUCCESS);
    const auto start = Clock::now();
    // No line feed is expected in the stream, so the count is what ends this read, well before the
    // time-out.
    const Read some = read(session, 100000);
    EXPECT_EQ(some.status, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(some.data.size(), 100000u);
    // With the term char's END never coming and no count reached, the time-out ends it.
    ViUInt32 got = 0;
    // 64 MiB, chosen against the time-out: a fast machine may still fill it, which is why both
    // outcomes are accepted below.
    std::vector<unsigned char> big(64u << 20);
    const ViStatus status =
        visa().viRead(session, big.data(), static_cast<ViUInt32>(big.size()), &got);
    EXPECT_TRUE(status == VI_ERROR_TMO || status == VI_SUCCESS_MAX_CNT) << status;
    // The clock started before the first read, so the bound covers both reads: two time-outs of
    // 300 ms and 250 ms of slack, 850 ms in all.
    EXPECT_LT(millisecondsSince(start), 2 * kTimeoutMs + 250);
    // The next session of the line stops the stream with a new command, reads past what was
    // still on its way to that command's answer, and gets its own answers after it.
    EXPECT_EQ(visa().viClose(session), VI_SUCCESS);
    const ViSession next = open();
    ASSERT_EQ(visa().viClear(next), VI_SUCCESS);
    ASSERT_EQ(write(next, "ECHO? stop\n"), VI_SUCCESS);
    // Starts as VI_SUCCESS_MAX_CNT so that the loop runs at least once; it goes on while reads
    // come back full and stops at the one that finds the line feed.
    Read drained{VI_SUCCESS_MAX_CNT, {}};
    // At most 16 reads of 1 MiB, so a stream that does not stop fails the test instead of holding
    // it for ever.
    for (int reads = 0; reads < 16 && drained.status == VI_SUCCESS_MAX_CNT; ++reads) {
        drained = read(next, 1u << 20);
    }
    EXPECT_EQ(drained.status, VI_SUCCESS);
    // Only the end is compared, because remains of the stream may come in front of the answer.
    EXPECT_TRUE(drained.data.ends_with("stop\n"));
    ASSERT_EQ(write(next, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(next, 256).data, kIdentity);
}

TEST_F(SerialSession, AHangUpDuringAReadIsConnectionLostPromptlyAndTheSessionStillCloses)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    // Far longer than the one second allowed below, so a prompt return can only be due to the
    // hang-up and not to the time-out.
    ASSERT_EQ(set(session, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
    m_instrument->mute();
    m_instrument->send("partial");
    Read got{};
    const auto start = Clock::now();
    std::thread reader([&] { got = read(session, 256); });
    // Gives the reader time to take in "partial" and settle into waiting, so that the hang-up
    // meets a read in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_instrument->hangUp();
    // `got` is written by the reader thread and has no lock, so it may be looked at only after the
    // join.
    reader.join();
    EXPECT_EQ(got.status, VI_ERROR_CONN_LOST);
    EXPECT_EQ(got.data, "partial"); // what came before the hang-up is the caller's
    EXPECT_LT(millisecondsSince(start), 1000);
    // The loss is lasting for this session: a later write reports it too, and closing is the one
    // thing that still succeeds.
    EXPECT_EQ(write(session, "*IDN?\n"), VI_ERROR_CONN_LOST);
    EXPECT_EQ(visa().viClose(session), VI_SUCCESS);
    // The next session, on a line that is there, works.
    m_instrument = std::make_unique<PtyInstrument>();
    const ViSession next = open();
    ASSERT_EQ(write(next, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(next, 256).data, kIdentity);
}

TEST_F(SerialSession, ACloseFromAnotherThreadOrATerminateEndsAWaitingReadAtOnce)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    ASSERT_EQ(set(session, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
    m_instrument->mute();

    // viTerminate of an asynchronous read: that job ends, the session goes on.
    ASSERT_EQ(visa().viEnableEvent(session, VI_EVENT_IO_COMPLETION, VI_QUEUE, 0), VI_SUCCESS);
    // The asynchronous read writes here after viReadAsync has returned, so the buffer has to
    // outlive the job.
    std::array<unsigned char, 64> buffer{};
    ViJobId job = 0;
    auto start = Clock::now();
    ASSERT_EQ(visa().viReadAsync(session, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(visa().viTerminate(session, 0, job), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    // A terminated job still reports its completion as an event, and the job's outcome is read
    // from that event and not from viTerminate's return value.
    ASSERT_EQ(visa().viWaitOnEvent(session, VI_EVENT_IO_COMPLETION, 2000, &type, &event),
              VI_SUCCESS);
    ViStatus jobStatus = VI_SUCCESS;
    EXPECT_EQ(visa().viGetAttribute(event, VI_ATTR_STATUS, &jobStatus), VI_SUCCESS);
    EXPECT_EQ(jobStatus, VI_ERROR_ABORT);
    visa().viClose(event);
    EXPECT_LT(millisecondsSince(start), 1000);
    // Getting the whole of "after\n" shows that the aborted job is no longer there to take bytes
    // from the line.
    m_instrument->send("after\n");
    EXPECT_EQ(read(session, 64).data, "after\n");

    // viClose from another thread.
    Read got{};
    // The clock is restarted so that the limit applies to the close alone and not to the
    // viTerminate part before it.
    start = Clock::now();
    std::thread reader([&] { got = read(session, 256); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The read is still waiting in the other thread; the close must wake it with VI_ERROR_ABORT
    // instead of waiting for its 10 second time-out.
    EXPECT_EQ(visa().viClose(session), VI_SUCCESS);
    reader.join();
    EXPECT_EQ(got.status, VI_ERROR_ABORT);
    EXPECT_LT(millisecondsSince(start), 1000);
}

TEST_F(SerialSession, TransmissionHeldBackTimesOutAWriteUntilAllowedAgain)
{
    const ViSession session = open();
    ASSERT_NE(session, VI_NULL);
    constexpr int kTimeoutMs = 200;
    ASSERT_EQ(set(session, VI_ATTR_TMO_VALUE, kTimeoutMs), VI_SUCCESS);
    ASSERT_EQ(set(session, VI_ATTR_ASRL_ALLOW_TRANSMIT, VI_FALSE), VI_SUCCESS);
    EXPECT_EQ(get(session, VI_ATTR_ASRL_ALLOW_TRANSMIT), VI_FALSE);
    const auto start = Clock::now();
    // With transmission off the write waits for permission until its time-out of 200 ms, and then
    // fails.
    EXPECT_EQ(write(session, "*IDN?\n"), VI_ERROR_TMO);
    EXPECT_LT(millisecondsSince(start), kTimeoutMs + 250);
    // None of the message that timed out may have reached the line, or the instrument would see
    // the query twice once transmission is allowed.
    EXPECT_EQ(m_instrument->received(), "");
    ASSERT_EQ(set(session, VI_ATTR_ASRL_ALLOW_TRANSMIT, VI_TRUE), VI_SUCCESS);
    // The session is still usable after the time-out: the same message written again goes through
    // and is answered.
    ASSERT_EQ(write(session, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(session, 256).data, kIdentity);
}

} // namespace
