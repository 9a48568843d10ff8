/*
 * Opens the tty once and runs the checks on it in turn, most of them changing something through
 * the kernel and then asking the adapter what reached it. The order matters: the line codings end
 * at 9600 8 N 1, which the control line checks expect, and the break counts start from none. The
 * unplug comes last, on a tty it opens itself, and a read it does not end exits the process.
 */
#include "acm_termios_checks.h"

#include "acm_tty.h"
#include "emulated_instrument.h"
#include "guest_report.h"
#include "guest_unplug.h"

#include <asm/termbits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What cdc_acm sets up by itself: the line coding at probe, DTR and RTS when the tty opens.
constexpr const char* kDriverDefaults = "9600 8 N 1 DTR=1 RTS=1";
// How long an unplugged adapter's waiting read may take to end: the disconnect's hang-up is
// immediate, the rest is the emulator on two busy cores.
constexpr auto kUnplugAllowance = 1000ms;

std::string expectedIdentity(const AcmSetup& setup)
{
    std::string identity = guestIdentity(setup.serial);
    identity.pop_back();
    return identity;
}

void checkDefaults(AcmTty& tty, const AcmSetup& setup)
{
    const std::string identity = tty.query("*IDN?");
    check("*IDN? through /dev/ttyACM0", identity == expectedIdentity(setup), shownText(identity));
    const std::string line = tty.query("LINE?");
    check("the driver's line coding and control lines arrived", line == kDriverDefaults,
          shownText(line));
}

void checkLineCodings(AcmTty& tty)
{
    struct Case {
        TtyLine line;
        const char* arrived; // as LINE? gives it
    };
    // The last case restores 9600 8 N 1, the setting checkControlLines has in its expected
    // answers.
    const Case cases[] = {
        {{115200, 8, 'N', 1}, "115200 8 N 1"}, {{19200, 7, 'E', 1}, "19200 7 E 1"},
        {{57600, 8, 'O', 2}, "57600 8 O 2"},   {{1200, 5, 'N', 2}, "1200 5 N 2"},
        {{38400, 6, 'M', 1}, "38400 6 M 1"},   {{4800, 7, 'S', 1}, "4800 7 S 1"},
        {{250000, 8, 'N', 1}, "250000 8 N 1"}, // not a standard rate: termios2's BOTHER
        {{9600, 8, 'N', 1}, "9600 8 N 1"},
    };
    for (const Case& one : cases) {
        const bool set = tty.setLine(one.line);
        const std::string line = tty.query("LINE?");
        const std::string expected = std::string(one.arrived) + " DTR=1 RTS=1";
        check(std::string("SET_LINE_CODING ") + one.arrived, set && line == expected,
              shownText(line));
    }
}

void checkControlLines(AcmTty& tty)
{
    struct Case {
        bool dtr;
        bool rts;
    };
    for (const Case one :
         {Case{false, true}, Case{false, false}, Case{true, false}, Case{true, true}}) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        const int set = (one.dtr ? TIOCM_DTR : 0) | (one.rts ? TIOCM_RTS : 0);
        // Both lines are cleared and the wanted ones then raised, so the result does not depend on
        // the case before. {false, true} clears both, raises RTS and expects "DTR=0 RTS=1"; with
        // none wanted the second call is skipped.
        const bool done = ioctl(tty.fd(), TIOCMBIC, &lines) == 0 &&
                          (set == 0 || ioctl(tty.fd(), TIOCMBIS, &set) == 0);
        const std::string line = tty.query("LINE?");
        const std::string expected = std::string("9600 8 N 1 DTR=") + (one.dtr ? "1" : "0") +
                                     " RTS=" + (one.rts ? "1" : "0");
        check("SET_CONTROL_LINE_STATE " + expected.substr(11), done && line == expected,
              shownText(line));
    }
}

void checkBreaks(AcmTty& tty)
{
    // tcsendbreak(fd, 0): the tty layer holds the break for 250 ms between two requests.
    const bool sent = ioctl(tty.fd(), TCSBRK, 0) == 0;
    std::string breaks = tty.query("BREAKS?");
    // For "1 251" count gives 1, as atoi stops at the space, and length gives 251; an answer
    // without a space gives length -1, which fails the lower bound.
    const auto count = [](const std::string& text) { return std::atoi(text.c_str()); };
    const auto length = [](const std::string& text) {
        const std::size_t space = text.find(' ');
        return space == std::string::npos ? -1 : std::atoi(text.c_str() + space + 1);
    };
    check("SEND_BREAK from tcsendbreak, held about 250 ms",
          sent && count(breaks) == 1 && length(breaks) >= 240 && length(breaks) < 2000,
          shownText(breaks));
    // The count must go from 1 to 2, so the held break has to count once. The query in between
    // also needs data to pass while the break is on.
    const bool on = ioctl(tty.fd(), TIOCSBRK) == 0;
    const std::string during = tty.query("BREAKS?");
    const bool off = ioctl(tty.fd(), TIOCCBRK) == 0;
    breaks = tty.query("BREAKS?");
    check("SEND_BREAK held by TIOCSBRK until TIOCCBRK",
          on && off && during.ends_with(" ON") && count(breaks) == 2,
          shownText(during) + " then " + shownText(breaks));
}

// The modem lines a SERIAL_STATE notification brought, as TIOCMGET reads them.
int modemLines(int fd, int wanted, Clock::duration timeout)
{
    // Polls until the three lines match, the time runs out or the ioctl fails, and returns the
    // last state read so the caller can report it. TIOCMGET gives DTR and RTS as well, hence the
    // mask.
    const auto deadline = Clock::now() + timeout;
    int lines = 0;
    while (ioctl(fd, TIOCMGET, &lines) == 0 &&
           (lines & (TIOCM_CD | TIOCM_DSR | TIOCM_RI)) != wanted && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms); // the notification comes on its own endpoint
    }
    return lines & (TIOCM_CD | TIOCM_DSR | TIOCM_RI);
}

void checkModemLines(AcmTty& tty)
{
    struct Case {
        const char* command;
        int lines;
    };
    // Each case differs from the one before, so lines left over from the last command cannot pass
    // for the new ones. The last two raise and then drop DCD, which the query after the loop
    // relies on.
    const Case cases[] = {{"MODEM 1 1 0", TIOCM_CD | TIOCM_DSR},
                          {"MODEM 0 1 1", TIOCM_DSR | TIOCM_RI},
                          {"MODEM 1 0 0", TIOCM_CD},
                          {"MODEM 0 0 0", 0}};
    for (const Case& one : cases) {
        const bool sent = tty.write(std::string(one.command) + "\n");
        const int lines = modemLines(tty.fd(), one.lines, 2s);
        check(std::string("SERIAL_STATE from ") + one.command, sent && lines == one.lines,
              "TIOCMGET lines " + std::to_string(lines) + ", wanted " + std::to_string(one.lines));
    }
    // CLOCAL: the carrier's drop above hung nothing up.
    check("the tty still answers after DCD dropped", !tty.query("*IDN?").empty());
}

void checkDataPath(AcmTty& tty)
{
    // Lengths whose message or answer fills its last packet exactly, at either speed.
    for (const std::size_t length : {505U, 511U, 1023U, 4000U}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += static_cast<char>('a' + i % 26);
        }
        const std::string echoed = tty.query("ECHO? " + text);
        check("ECHO? of " + std::to_string(length) + " bytes", echoed == text,
              std::to_string(echoed.size()) + " bytes back");
    }
    constexpr std::size_t kBlock = 1024 * 1024;
    tty.write("BLOCK? " + std::to_string(kBlock) + "\n");
    const std::string header = blockHeader(kBlock);
    // A query would stop at the first line feed in the data, so the size is counted out instead:
    // header, 1048576 data bytes and the final line feed.
    const std::string block = tty.readExactly(header.size() + kBlock + 1, 30s);
    bool exact = block.size() == header.size() + kBlock + 1 && block.starts_with(header) &&
                 block.back() == '\n';
    // A wrong size leaves exact false, so the loop never indexes past a short answer.
    for (std::size_t i = 0; exact && i < kBlock; ++i) {
        exact = static_cast<std::uint8_t>(block[header.size() + i]) == blockByte(i);
    }
    check("BLOCK? of 1 MiB, every byte in its place", exact,
          std::to_string(block.size()) + " bytes");
    constexpr std::size_t kData = 65536 + 7;
    std::string data = "DATA " + blockHeader(kData);
    for (std::size_t i = 0; i < kData; ++i) {
        data += static_cast<char>(blockByte(i));
    }
    tty.write(data + "\n");
    // The adapter compares the bytes itself, so only a verdict comes back, here "65543 exact".
    const std::string taken = tty.query("DATA?");
    check("DATA of 64 KiB, any byte (line feeds among them)",
          taken == std::to_string(kData) + " exact", shownText(taken));
}

// The cable, from the device side: the adapter leaves the bus, or comes back.
bool pullCable(pid_t gadget)
{
    // The same signal takes the adapter off and brings it back. Success only means the signal was
    // sent, so callers wait for the effect.
    return kill(gadget, SIGUSR2) == 0;
}

bool waitForPathGone(const std::string& path, std::chrono::milliseconds timeout)
{
    for (const auto until = Clock::now() + timeout; access(path.c_str(), F_OK) == 0;) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string waitChannel(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/wchan");
    std::string channel;
    file >> channel;
    return channel;
}

void checkUnplug(const AcmSetup& setup)
{
    std::optional<AcmTty> tty = AcmTty::open(setup.tty);
    if (!tty) {
        check("unplug: opens", false, std::strerror(errno));
        return;
    }
    struct Ended {
        ssize_t result;
        int error;
        Clock::time_point at;
    };
    std::promise<pid_t> reader;
    std::future<pid_t> readerThread = reader.get_future();
    std::future<Ended> ended = std::async(std::launch::async, [&] {
        // The kernel's thread number, which /proc needs and std::thread::id does not give.
        reader.set_value(gettid());
        char byte = 0;
        const ssize_t result = read(tty->fd(), &byte, 1);
        // errno belongs to the thread, so it is saved here, where the read ended.
        return Ended{result, errno, Clock::now()};
    });
    const pid_t thread = readerThread.get();
    // The cable is to be pulled while the read sleeps, which for a tty read shows as wait_woken.
    // After a second without seeing it the check goes on.
    for (const auto until = Clock::now() + 1s;
         waitChannel(thread) != "wait_woken" && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    const auto unplugged = Clock::now();
    const bool unbound = pullCable(setup.gadget);
    // Waits 5 s, well past the allowance, so that a late read is reported with its time and only a
    // stuck one counts as never ending.
    const bool ends = ended.wait_for(kUnplugAllowance + 4s) == std::future_status::ready;
    if (!ends) {
        check("unplug mid-read: the read ends", false, "still waiting after 5 s");
        // Returning would block: the future from std::async waits in its destructor for the
        // thread. _Exit runs no destructors.
        std::_Exit(1); // the read cannot be taken back
    }
    const Ended end = ended.get();
    const auto took = end.at - unplugged;
    check("unplug mid-read: the read ends at once with no data",
          unbound && end.result <= 0 && took < kUnplugAllowance,
          "read gave " + std::to_string(end.result) +
              (end.result < 0 ? std::string(" (") + std::strerror(end.error) + ")" : "") +
              " after " + milliseconds(took));
    // Cleared so that the detail shows this write's error and not an older one.
    errno = 0;
    const bool written = tty->write("*IDN?\n");
    check("unplug: a write then fails", !written, std::strerror(errno));
    // An open descriptor keeps the old port and its number taken in the driver, so it is closed
    // before the adapter comes back under the same name.
    tty.reset();

    // The old node goes a moment after the hang-up; the new one may take its name.
    const bool gone = waitForPathGone(setup.tty, 10s);
    // The order is needed: waitForPath would otherwise find the old node, and the second signal
    // must follow the first one's effect.
    const bool bound = gone && pullCable(setup.gadget) && waitForPath(setup.tty, 10s);
    std::optional<AcmTty> again = bound ? AcmTty::open(setup.tty) : std::nullopt;
    if (!again) {
        check("plugged in again: opens", false,
              std::string(gone ? "" : "the old node stayed; ") + (bound ? "" : "no new node; ") +
                  std::strerror(errno));
        return;
    }
    const std::string identity = again->query("*IDN?");
    const std::string line = again->query("LINE?");
    check("plugged in again: answers, with the driver's settings sent afresh",
          identity == expectedIdentity(setup) && line == kDriverDefaults,
          shownText(identity) + ", " + shownText(line));
}

} // namespace

void runTermiosChecks(const AcmSetup& setup)
{
    setCheckContext("serial adapter, termios");
    std::optional<AcmTty> tty = AcmTty::open(setup.tty);
    check("opens " + setup.tty, tty.has_value(), tty ? "" : std::strerror(errno));
    if (!tty) {
        return;
    }
    checkDefaults(*tty, setup);
    checkLineCodings(*tty);
    checkControlLines(*tty);
    checkBreaks(*tty);
    checkModemLines(*tty);
    checkDataPath(*tty);
    // checkUnplug closes its own descriptor to free the old port; this one left open would still
    // hold it.
    tty.reset();
    checkUnplug(setup);
}
