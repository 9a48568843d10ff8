// Runs in the guest: BenchTalk's own instrument operations discover, send, read and close
// through the USBTMC backend, against the emulated instrument on dummy_hcd. Prints one line per
// check and a result line for the host. Usage: usbtmc_guest_check plain|kernel-driver|no-access
#include "command.h"
#include "discovery.h"
#include "guest_instrument.h"
#include "instrument_table.h"
#include "usbtmc_visa.h"

#include <grp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kDescriptor = "USB0::0x1209::0x0001::GT-0001::INSTR";
constexpr std::chrono::milliseconds kShortTimeout{300};

int checks = 0;
int failures = 0;

void check(const std::string& name, bool passed, const std::string& detail = {})
{
    ++checks;
    failures += passed ? 0 : 1;
    std::printf("GUEST-CHECK %s: %s%s%s\n", name.c_str(), passed ? "PASS" : "FAIL",
                detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
}

std::string shownText(const std::string& text)
{
    std::string shown = "\"";
    for (const char c : text) {
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return shown + "\"";
}

// Reads one answer through the backend directly, with a bound larger than the app's, to see
// multi-packet answers whole. The buffer size is "%#t"'s count, NUL included.
std::string readLarge(const VisaFunctions& visa, ViSession session, ViStatus& status,
                      std::size_t bufferSize = 8192)
{
    std::vector<char> buffer(bufferSize, '\0');
    ViInt32 count = static_cast<ViInt32>(buffer.size());
    status = visaScanf(visa, session, "%#t", &count, buffer.data());
    return std::string(buffer.data(), viFailed(status) ? 0 : static_cast<std::size_t>(count));
}

bool kernelDriverBound()
{
    const std::filesystem::path driver = "/sys/bus/usb/drivers/usbtmc";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(driver, error)) {
        if (entry.path().filename().string().find(':') != std::string::npos) {
            return true;
        }
    }
    return false;
}

class Session {
  public:
    explicit Session(const VisaFunctions& visa) : m_visa(visa)
    {
        m_entries = discoverInstruments(&m_visa, m_table);
    }
    ~Session() { closeSessions(&m_visa, m_table); }

    const std::vector<std::string>& entries() const { return m_entries; }
    std::string query(const std::string& command)
    {
        sendCommand(&m_visa, m_table, 0, command);
        return readResponse(&m_visa, m_table, 0);
    }
    void send(const std::string& command) { sendCommand(&m_visa, m_table, 0, command); }
    std::string read(bool* cut = nullptr) { return readResponse(&m_visa, m_table, 0, cut); }
    ViSession session() const { return m_table.sessions[0]; }
    const InstrumentTable& table() const { return m_table; }

  private:
    const VisaFunctions& m_visa;
    InstrumentTable m_table;
    std::vector<std::string> m_entries;
};

void checkDiscovery(const Session& instrument)
{
    const auto& entries = instrument.entries();
    check("discovery lists the instrument by its identity",
          entries == std::vector<std::string>{kGuestIdentity},
          entries.empty() ? "no entry" : shownText(entries.front()));
    check("the descriptor names vendor, product and serial",
          visibleText(instrument.table().instrDesc) == kDescriptor,
          visibleText(instrument.table().instrDesc));
}

void checkPlainRun(const VisaFunctions& visa)
{
    Session instrument(visa);
    checkDiscovery(instrument);

    std::string answer = instrument.query("  *IDN?  ");
    check("SEND then READ returns the identity", answer == kGuestIdentity, shownText(answer));
    answer = instrument.query("ECHO? 5%s \\n%%");
    check("percent signs and backslashes go out as typed", answer == "5%s \\n%%\n",
          shownText(answer));

    setUsbtmcIoTimeout(kShortTimeout);
    instrument.send("HANG?");
    const auto started = std::chrono::steady_clock::now();
    answer = instrument.read();
    const auto waited = std::chrono::steady_clock::now() - started;
    setUsbtmcIoTimeout(std::chrono::milliseconds{VI_DEFAULT_TMO_MS});
    check("an unanswered query times out", answer.starts_with("Read failed: VI_ERROR_TMO"),
          shownText(answer));
    check("the time-out waits about as long as set", waited >= kShortTimeout && waited < 1500ms,
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
              " ms");
    answer = instrument.query("*IDN?");
    check("after the time-out and abort the next query works", answer == kGuestIdentity,
          shownText(answer));

    instrument.send("LONG? 450");
    std::array<bool, 3> cut{};
    const std::string first = instrument.read(&cut[0]);
    const std::string second = instrument.read(&cut[1]);
    const std::string third = instrument.read(&cut[2]);
    check("a long answer is read 200 characters at a time, never past the buffer",
          first.size() == 200 && second.size() == 200 &&
              instrument.table().response.chars[200] == 0,
          std::to_string(first.size()) + "+" + std::to_string(second.size()));
    check("the rest of a long answer comes with the next reads",
          first + second + third == patternText(450),
          std::to_string(third.size()) + " characters last");
    check("each part but the last is reported cut, so the box marks it",
          cut == std::array<bool, 3>{true, true, false},
          std::to_string(cut[0]) + std::to_string(cut[1]) + std::to_string(cut[2]));

    ViStatus status = VI_SUCCESS;
    instrument.send("LONG? 1500");
    answer = readLarge(visa, instrument.session(), status);
    check("a multi-packet answer arrives whole",
          status == VI_SUCCESS && answer == patternText(1500),
          std::to_string(answer.size()) + " bytes");

    // 12 + 500 bytes: exactly one 512-byte packet, then a ZLP; asked for exactly 500, so the
    // host's read must leave room for the ZLP beyond what it asked for.
    instrument.send("LONG? 500");
    answer = readLarge(visa, instrument.session(), status, 501);
    check("an answer ending on a packet boundary arrives whole",
          status == VI_SUCCESS && answer == patternText(500),
          std::to_string(answer.size()) + " bytes");
    // A zero-length packet left behind would make two empty transfers here, one too many.
    answer = instrument.query("EMPTYFIRST? after the boundary");
    check("its zero-length packet is not left behind", answer == "after the boundary\n",
          shownText(answer));

    instrument.send("LONG? 1012"); // exactly two packets
    answer = readLarge(visa, instrument.session(), status);
    check("an answer of exactly two packets arrives whole",
          status == VI_SUCCESS && answer == patternText(1012),
          std::to_string(answer.size()) + " bytes");

    instrument.send("SPLIT? 300");
    answer = readLarge(visa, instrument.session(), status);
    check("an answer with its header only in the first transfer arrives whole",
          status == VI_SUCCESS && answer == patternText(300),
          std::to_string(answer.size()) + " bytes");

    instrument.send("PIECES? 300");
    answer = readLarge(visa, instrument.session(), status);
    check("an answer in several messages is requested until END",
          status == VI_SUCCESS && answer == patternText(300),
          std::to_string(answer.size()) + " bytes");

    answer = instrument.query("EMPTYFIRST? late");
    check("an empty first DEV_DEP_MSG_IN is let pass", answer == "late\n", shownText(answer));

    answer = instrument.query("BADTAG? stale");
    check("an answer under the wrong bTag is refused",
          answer.starts_with("Read failed: VI_ERROR_IO"), shownText(answer));
    answer = instrument.query("*IDN?");
    check("after the wrong bTag the next query works", answer == kGuestIdentity, shownText(answer));
}

void checkKernelDriverRun(const VisaFunctions& visa)
{
    check("the kernel's usbtmc driver holds the interface first", kernelDriverBound());
    {
        Session instrument(visa);
        checkDiscovery(instrument);
        check("the kernel's driver is detached while the session is open", !kernelDriverBound());
        const std::string answer = instrument.query("*IDN?");
        check("SEND then READ works after the detach", answer == kGuestIdentity, shownText(answer));
    }
    check("closing gives the interface back to the kernel's driver", kernelDriverBound());
}

// Gives up root for good, so the device node (mode 0600) can no longer be opened.
bool becomeNobody()
{
    constexpr uid_t kNobody = 65534;
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
           getuid() == kNobody;
}

void checkNoAccessRun(const VisaFunctions& visa)
{
    if (!becomeNobody()) {
        check("the check runs without root", false);
        return;
    }
    Session instrument(visa);
    const std::string expected = std::string(kDescriptor) +
                                 " (open failed: VI_ERROR_NPERMISSION: no permission to open "
                                 "the device — see the udev rule in the README)";
    check("without permission the entry names the device and the reason",
          instrument.entries() == std::vector<std::string>{expected},
          instrument.entries().empty() ? "no entry" : shownText(instrument.entries().front()));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string run = argc > 1 ? argv[1] : "plain";
    const VisaFunctions& visa = usbtmcVisaFunctions();
    if (run == "plain") {
        checkPlainRun(visa);
    } else if (run == "kernel-driver") {
        checkKernelDriverRun(visa);
    } else if (run == "no-access") {
        checkNoAccessRun(visa);
    } else {
        std::fprintf(stderr, "usage: %s plain|kernel-driver|no-access\n", argv[0]);
        return 2;
    }
    std::printf("GUEST-RESULT %s: %s (%d checks, %d failed)\n", run.c_str(),
                failures == 0 ? "PASS" : "FAIL", checks, failures);
    return failures == 0 ? 0 : 1;
}
