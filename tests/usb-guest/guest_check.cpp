// Runs in the guest: BenchTalk's own instrument operations discover, send, read and close
// through the USBTMC backend, against the two emulated instruments on dummy_hcd; where the
// kernel's usbtmc driver is bound, it reads the same answers as a peer. Prints one line per
// check and a result line for the host.
// Usage: usbtmc_guest_check plain|kernel-driver|no-access
#include "abandoned_read.h"
#include "closed_read.h"
#include "emulated_instrument.h"
#include "guest_blocks.h"
#include "guest_bus.h"
#include "guest_events.h"
#include "guest_report.h"
#include "guest_session.h"
#include "guest_unplug.h"
#include "kernel_peer.h"
#include "library_server.h"
#include "terminated_read.h"
#include "visa_status.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "GT-0001";
constexpr const char* kDescriptor = "USB0::0x1209::0x0001::GT-0001::INSTR";
// The configfs gadget of the instrument with the serial (guest-init.sh makes it).
constexpr const char* kNamedGadget = "named";
constexpr std::chrono::milliseconds kShortTimeout{300};
// What a call may take beyond its time-out: the abort that follows it on a device that answers
// (200 ms), and what the emulator stretches on a busy 2-core machine (500 ms). The faults these
// checks catch cost seconds (the driver's own 5 s, a read that never ends); the measured times
// stand beside each check's result.
constexpr std::chrono::milliseconds kAbortAllowance{700};
// How long the kernel's usbtmc driver waits for any control request, whatever it is told.
constexpr std::chrono::milliseconds kDriverControlTimeout{5000};

// Which of the backend's two roads a run takes, and how its log names a STALL's cause.
struct Road {
    std::string name;
    std::string stallCause;
};
const Road kLibusbRoad{"over libusb", "libusb=LIBUSB_ERROR_PIPE"};
const Road kNodeRoad{"through the device node", "errno=EPIPE"};

std::string g_speed;

// Every check line names the speed and the road it ran on.
void onRoad(const Road& road)
{
    setCheckContext(g_speed + ", " + road.name);
}

std::vector<std::string> sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The two instruments: twins but for the serial, which the second lacks.
struct Bus {
    GuestDevice withSerial;
    GuestDevice withoutSerial;
    std::size_t packetSize = 512;

    std::string unnamedDescriptor() const
    {
        return "USB0::0x1209::0x0001::" + withoutSerial.port + "::INSTR";
    }
};

std::optional<Bus> findBus()
{
    Bus bus;
    int found = 0;
    for (const GuestDevice& device : guestDevices()) {
        (device.serial == kSerial ? bus.withSerial : bus.withoutSerial) = device;
        ++found;
    }
    if (found != 2 || bus.withSerial.port.empty() || !bus.withoutSerial.serial.empty()) {
        return std::nullopt;
    }
    bus.packetSize = bulkPacketSize(bus.withSerial);
    return bus;
}

// The backend's log sent to a file of its own for one scope, then back where it was.
class LogScope {
  public:
    explicit LogScope(std::string path) : m_path(std::move(path))
    {
        const char* before = std::getenv("BENCHTALK_USBTMC_LOG");
        m_before = before != nullptr ? before : "";
        std::remove(m_path.c_str());
        setenv("BENCHTALK_USBTMC_LOG", m_path.c_str(), 1);
    }
    ~LogScope() { setenv("BENCHTALK_USBTMC_LOG", m_before.c_str(), 1); }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

    std::string lineWith(const std::string& start) const
    {
        std::ifstream file(m_path);
        std::string line;
        while (std::getline(file, line)) {
            if (line.starts_with(start)) {
                return line;
            }
        }
        return {};
    }

  private:
    std::string m_path;
    std::string m_before;
};

std::string hexText(std::string_view text)
{
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    for (const char c : text) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    return hex;
}

void checkNextQueryWorks(Session& instrument, const std::string& after)
{
    const std::string answer = instrument.query("*IDN?");
    check("after " + after + " the next query works", answer == guestIdentity(kSerial),
          shownText(answer));
}

void checkDiscovery(const VisaFunctions& visa, const Bus& bus, const Session& instrument)
{
    check("discovery lists both instruments by their identities",
          sorted(instrument.entries()) == sorted({guestIdentity(kSerial), guestIdentity("")}),
          std::to_string(instrument.entries().size()) + " entries");
    const std::vector<std::string> descriptors = findDescriptors(visa);
    check("the descriptors name the serial, or the port where there is none",
          descriptors == sorted({kDescriptor, bus.unnamedDescriptor()}),
          descriptors.empty() ? "none" : descriptors.front() + " " + descriptors.back());
}

// Lengths whose header and data end exactly on a packet boundary, so a zero-length packet
// follows; at high speed the first and last are the same.
std::vector<std::size_t> boundaryLengths(const Bus& bus)
{
    std::vector<std::size_t> lengths{bus.packetSize - 12, 2 * bus.packetSize - 12, 500};
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    return lengths;
}

void checkAnswerShapes(const VisaFunctions& visa, const Bus& bus, Session& instrument)
{
    // The format's own escape is a line feed, and ending the format it ends the message, so a
    // device that waits for END answers.
    ViStatus status = visaPrintf(visa, instrument.session(), "*IDN?\\n");
    std::string answer = readLarge(visa, instrument.session(), status);
    check("a line feed escaped in the format ends the message", answer == guestIdentity(kSerial),
          shownText(answer));

    instrument.send("LONG? 1500");
    answer = readLarge(visa, instrument.session(), status);
    check("a multi-packet answer arrives whole",
          status == VI_SUCCESS && answer == patternText(1500),
          std::to_string(answer.size()) + " bytes");

    for (const std::size_t length : boundaryLengths(bus)) {
        const std::string row = "12 + " + std::to_string(length) + " bytes";
        // Asked for exactly that much, so the host's read must leave room for the ZLP beyond it.
        instrument.send("LONG? " + std::to_string(length));
        answer = readLarge(visa, instrument.session(), status, length + 1);
        check(row + ", a packet boundary, arrive whole",
              status == VI_SUCCESS && answer == patternText(length),
              std::to_string(answer.size()) + " bytes");
        // A zero-length packet left behind would make two empty transfers here, one too many.
        answer = instrument.query("EMPTYFIRST? after the boundary");
        check(row + ": the zero-length packet is not left behind", answer == "after the boundary\n",
              shownText(answer));
    }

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
}

// Faults of the device that both roads cope with alike.
void checkDeviceFaults(const VisaFunctions& visa, Session& instrument, const Road& road)
{
    const TimeoutScope timeout(instrument, kShortTimeout);

    std::string answer;
    {
        const LogScope log("/tmp/usbtmc-failures.log");
        answer = instrument.query("BADTAG? stale");
        const std::string reason = log.lineWith("usbtmcFailure");
        check("the backend's log says why a read failed",
              reason.find(" reason=wrong-bTag status=VI_ERROR_IO") != std::string::npos &&
                  reason.find(" data=" + hexText(kDescriptor) + " ") != std::string::npos,
              reason.empty() ? "no usbtmcFailure line" : reason);
    }
    check("an answer under the wrong bTag is refused",
          answer.starts_with("Read failed: VI_ERROR_IO"), shownText(answer));
    checkNextQueryWorks(instrument, "the wrong bTag");

    answer = instrument.query("BADMSGID? stale");
    check("an answer under the wrong MsgID is refused",
          answer.starts_with("Read failed: VI_ERROR_IO"), shownText(answer));
    checkNextQueryWorks(instrument, "the wrong MsgID");

    // Asked for more than a packet, so that it stops after a full one and nothing ends the
    // transfer.
    ViStatus status = VI_SUCCESS;
    instrument.send("STOPMID? 1500");
    answer = readLarge(visa, instrument.session(), status);
    check("a device that stops mid-answer times out", status == VI_ERROR_TMO,
          std::to_string(answer.size()) + " bytes");
    checkNextQueryWorks(instrument, "an answer stopped midway and aborted");

    answer = instrument.query("ENDLESS?");
    check("data that never ends fills the response and stops there",
          answer.size() == 200 &&
              answer.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
          shownText(answer));
    checkNextQueryWorks(instrument, "data without END");

    instrument.send("OVERSIZE? short");
    const auto started = Clock::now();
    answer = instrument.read();
    const auto waited = Clock::now() - started;
    check("a transfer shorter than its TransferSize ends the read within its time-out",
          waited < kShortTimeout + kAbortAllowance, shownText(answer) + " " + milliseconds(waited));
    checkNextQueryWorks(instrument, "a transfer shorter than its TransferSize");

    answer = instrument.query("STALL? IN");
    check("a STALL on bulk-IN fails the read", answer.starts_with("Read failed:"),
          shownText(answer));
    checkNextQueryWorks(instrument, "a STALL on bulk-IN");

    // The answer the STALL cut off stays with the device unless the host clears it.
    instrument.send("STALL? IN");
    instrument.send("ECHO? stale");
    {
        const LogScope log("/tmp/usbtmc-failures.log");
        answer = instrument.read();
        const std::string reason = log.lineWith("usbtmcFailure");
        check("the backend's log names libusb's error",
              reason.find(" step=bulk-IN reason=transfer-failed " + road.stallCause + " ") !=
                  std::string::npos,
              reason.empty() ? "no usbtmcFailure line" : reason);
    }
    check("a STALL on bulk-IN under a waiting answer fails the read",
          answer.starts_with("Read failed:"), shownText(answer));
    // A command without an answer must get none, not the one the STALL cut off.
    instrument.send("HANG?");
    answer = instrument.read();
    check("after a STALL on bulk-IN the answer it cut off is gone",
          answer.starts_with("Read failed: VI_ERROR_TMO"), shownText(answer));
    checkNextQueryWorks(instrument, "a STALL on bulk-IN under a waiting answer");

    const std::string sent = instrument.send("STALL? OUT");
    answer = instrument.read();
    check("a STALL on bulk-OUT fails the next transfer",
          sent.empty() && answer.starts_with("Read failed:"), shownText(answer));
    checkNextQueryWorks(instrument, "a STALL on bulk-OUT");
}

// What the time-out promises: one deadline per call, and no bytes lost to it.
void checkDeadlines(const VisaFunctions& visa, Session& instrument)
{
    const TimeoutScope timeout(instrument, kShortTimeout);
    auto started = Clock::now();
    std::string answer = instrument.query("OVERSIZE? short");
    auto waited = Clock::now() - started;
    check("a transfer shorter than its TransferSize returns what came, at once",
          answer == "short\n" && waited < kShortTimeout,
          shownText(answer) + " " + milliseconds(waited));
    instrument.send("SPLIT? 1500");
    ViStatus status = VI_SUCCESS;
    answer = readLarge(visa, instrument.session(), status);
    check("a long answer with its header only in the first transfer still arrives whole",
          status == VI_SUCCESS && answer == patternText(1500),
          std::to_string(answer.size()) + " bytes");

    // Five requests of 100 ms each: every one within the time-out, all of them not.
    instrument.send("DELAY? 100");
    instrument.send("PIECES? 300");
    started = Clock::now();
    readLarge(visa, instrument.session(), status);
    waited = Clock::now() - started;
    check("a read of several requests ends within one time-out",
          status == VI_ERROR_TMO && waited < kShortTimeout + kAbortAllowance,
          statusName(status) + " after " + milliseconds(waited));
    instrument.send("DELAY? 0");
    checkNextQueryWorks(instrument, "a slow answer in several messages");
}

// After a request the device left unanswered: on the node the kernel's driver gives it 5 s of
// its own and takes nothing else meanwhile; each call still ends by its deadline, and the
// device answers again after.
void awaitAnswersAgain(Session& instrument, const Road& road, const std::string& after)
{
    if (&road != &kNodeRoad) {
        return;
    }
    const TimeoutScope timeout(instrument, kShortTimeout);
    const auto until = Clock::now() + kDriverControlTimeout + 1s;
    Clock::duration longest{};
    std::string identity;
    while (Clock::now() < until && identity != guestIdentity(kSerial)) {
        const auto asked = Clock::now();
        identity = instrument.query("*IDN?");
        longest = std::max(longest, Clock::now() - asked);
    }
    check("while the driver holds the request of " + after +
              ", SEND and READ each end within their time-out",
          longest < 2 * (kShortTimeout + kAbortAllowance), milliseconds(longest));
    check("once the driver lets go of the request of " + after + ", queries are answered",
          identity == guestIdentity(kSerial), shownText(identity));
}

// Trouble that must not cost more than the call's time-out plus the abort's bound, on either
// road: a clear left unanswered, a device that stopped altogether, an answer that never ends.
void checkTroubleWithinTimeout(const VisaFunctions& visa, Session& instrument, const Road& road)
{
    // The kernel's driver waits no less than 100 ms for any bulk transfer, the abort's too.
    const auto bound = kShortTimeout + kAbortAllowance + (&road == &kNodeRoad ? 100ms : 0ms);
    {
        const TimeoutScope timeout(instrument, kShortTimeout);
        instrument.send("NOCONTROL? 1");
        auto started = Clock::now();
        const ViStatus cleared = clearDevice(instrument.session());
        auto waited = Clock::now() - started;
        check("a clear left unanswered times out within its time-out",
              cleared == VI_ERROR_TMO && waited < bound,
              statusName(cleared) + " after " + milliseconds(waited));
    }
    awaitAnswersAgain(instrument, road, "an unanswered clear");
    checkNextQueryWorks(instrument, "an unanswered clear");
    {
        const TimeoutScope timeout(instrument, kShortTimeout);
        instrument.send("FREEZE? 1500");
        const auto started = Clock::now();
        const std::string sent = instrument.send("*IDN?");
        const auto waited = Clock::now() - started;
        check("a message to a device that stopped altogether fails within its time-out",
              !sent.empty() && waited < bound, shownText(sent) + " after " + milliseconds(waited));
        std::this_thread::sleep_for(1500ms); // the device wakes up again
    }
    awaitAnswersAgain(instrument, road, "a device that stopped");
    checkNextQueryWorks(instrument, "a device that stopped altogether");
    {
        const TimeoutScope timeout(instrument, kShortTimeout);
        instrument.send("ENDLESS?");
        ViStatus status = VI_SUCCESS;
        const auto started = Clock::now();
        const std::string answer = readLarge(visa, instrument.session(), status, 16u << 20);
        const auto waited = Clock::now() - started;
        check("an answer without END read with a 16 MiB count ends at its time-out",
              status == VI_ERROR_TMO && waited < bound,
              statusName(status) + " after " + milliseconds(waited) + ", " +
                  std::to_string(answer.size()) + " bytes");
    }
    awaitAnswersAgain(instrument, road, "an endless answer");
    checkNextQueryWorks(instrument, "an endless answer cut at the time-out");
}

// A session closed from another thread while its read waits with no time-out for an answer
// that never comes: the read ends at once, as cut short by the close, and the device answers
// the next session.
void checkCloseEndsAWaitingRead()
{
    const ClosedRead closed = closeDuringRead(kDescriptor, "HANG?");
    if (!closed.failure.empty()) {
        check("a read closed from another thread", false, closed.failure);
        return;
    }
    check("a read with no time-out ends when another thread closes its session",
          closed.status == VI_ERROR_ABORT && closed.afterClose < kAbortAllowance,
          (closed.status ? statusName(*closed.status) + " " + milliseconds(closed.afterClose)
                         : std::string("still waiting after 10 s")));
    check("after a read closed from another thread the next session's query works",
          closed.nextAnswer == guestIdentity(kSerial), shownText(closed.nextAnswer));
}

// viTerminate of an asynchronous read waiting for an answer that never comes: the job ends
// aborted, and the cut read gives the instrument back at once, long before its time-out, so
// the same session's next query gets its own answer.
void checkTerminateEndsAWaitingRead()
{
    constexpr std::chrono::milliseconds kReadTimeout{5000};
    const TerminatedRead terminated = terminateWaitingRead(kDescriptor, "HANG?", kReadTimeout);
    if (!terminated.failure.empty()) {
        check("an asynchronous read terminated", false, terminated.failure);
        return;
    }
    check("viTerminate ends an asynchronous read waiting for an answer as aborted",
          terminated.status == VI_ERROR_ABORT,
          terminated.status ? statusName(*terminated.status) : std::string("no completion"));
    check("after viTerminate of a waiting read the same session's next query works at once",
          terminated.nextAnswer == guestIdentity(kSerial) &&
              terminated.untilNextAnswer < kAbortAllowance,
          shownText(terminated.nextAnswer) + " " + milliseconds(terminated.untilNextAnswer));
}

// The device keeps the request whose abort it never saw and answers the next output under its
// bTag, so what the host does next decides whether the following query gets its own answer.
// Last of its session: only a clear puts such a device right.
void checkUnansweredAbort(Session& instrument, const Road& road)
{
    const TimeoutScope timeout(instrument, kShortTimeout);
    instrument.send("NOCONTROL? 1");
    instrument.send("HANG?");
    const auto started = Clock::now();
    const std::string answer = instrument.read();
    const auto waited = Clock::now() - started;
    check("a read whose abort goes unanswered times out",
          answer.starts_with("Read failed: VI_ERROR_TMO"), shownText(answer));
    check("a read whose abort goes unanswered ends within its time-out",
          waited < kShortTimeout + kAbortAllowance, milliseconds(waited));
    // Its control endpoint silent until bulk-OUT traffic, the device takes no clear before the
    // next message; that query may fail, but never with another query's answer.
    const std::string next = instrument.query("ECHO? next");
    check("after an unanswered abort the next query gets its own answer or none",
          next == "next\n" || next.starts_with("Read failed:"), shownText(next));
    awaitAnswersAgain(instrument, road, "an unanswered abort");
    checkNextQueryWorks(instrument, "an unanswered abort and one more query");
}

// The instrument unplugged in the middle of a read, then plugged in again while BenchTalk runs.
void checkUnplug(const VisaFunctions& visa, const Bus& bus, bool kernelDriver = false)
{
    const std::string udc = gadgetUdc(kNamedGadget);
    const std::size_t descriptors = openDescriptors();
    {
        Session instrument(visa, guestIdentity(kSerial));
        instrument.send("HANG?");
        std::thread unplug([] {
            std::this_thread::sleep_for(200ms);
            setGadgetUdc(kNamedGadget, "");
        });
        const std::string answer = instrument.read();
        unplug.join();
        check("unplugged during a read, READ reports VI_ERROR_CONN_LOST",
              answer.starts_with("Read failed: VI_ERROR_CONN_LOST"), shownText(answer));
        const ViStatus closed = visa.viClose(instrument.session());
        check("the session of an unplugged instrument closes", closed == VI_SUCCESS,
              statusName(closed));
    }
    check("closing everything leaves no descriptor open", openDescriptors() == descriptors,
          std::to_string(descriptors) + " before, " + std::to_string(openDescriptors()) + " after");
    const std::string interface = bus.withSerial.port + ":1.0";
    const bool back =
        setGadgetUdc(kNamedGadget, udc) && waitForPath("/sys/bus/usb/devices/" + interface, 10s) &&
        (!kernelDriver || waitForPath("/sys/bus/usb/drivers/usbtmc/" + interface, 10s));
    // The driver's node appears a moment after the driver takes the interface.
    std::optional<std::string> node;
    for (int tries = 0; kernelDriver && back && !node && tries < 100; ++tries) {
        node = usbtmcNode(bus.withSerial);
        std::this_thread::sleep_for(node ? 0ms : 100ms);
    }
    check("the instrument is plugged in again",
          back && (!kernelDriver || (node && waitForPath(*node, 10s))), udc);
    Session instrument(visa, guestIdentity(kSerial));
    check("discovery finds the instrument plugged in again",
          sorted(instrument.entries()) == sorted({guestIdentity(kSerial), guestIdentity("")}),
          std::to_string(instrument.entries().size()) + " entries");
    checkNextQueryWorks(instrument, "unplugging and plugging in again");
}

// The USB488 requests on both instruments: the one with interrupt-IN, trigger and remote/local,
// and the plain one, whose status byte comes on ep0 and which takes neither of the others.
void checkUsb488(const VisaFunctions& visa)
{
    Session instrument(visa, guestIdentity(kSerial));
    struct Usb488Case {
        std::string identity;
        bool full;
    };
    for (const Usb488Case& c :
         {Usb488Case{guestIdentity(kSerial), true}, Usb488Case{guestIdentity(""), false}}) {
        instrument.select(c.identity);
        const std::string which = c.full ? "the USB488.2 instrument" : "the plain instrument";
        check(which + " says whether it is USB488.2",
              usb488Compliant(instrument.session()) == c.full);

        instrument.send("*IDN?");
        // The instrument takes a moment to have its answer, as a real one does.
        std::uint16_t statusByte = 0;
        ViStatus status = VI_SUCCESS;
        for (int tries = 0; tries < 50 && status == VI_SUCCESS && statusByte != 0x10; ++tries) {
            status = usb488ReadStatusByte(instrument.session(), statusByte);
        }
        check(which + ": the status byte shows an answer waiting",
              status == VI_SUCCESS && statusByte == 0x10,
              statusName(status) + " " + std::to_string(statusByte));
        const std::string answer = instrument.read();
        status = usb488ReadStatusByte(instrument.session(), statusByte);
        check(which + ": and none once it is read", status == VI_SUCCESS && statusByte == 0,
              statusName(status) + " " + std::to_string(statusByte) + " " + shownText(answer));

        const std::string before = c.full ? instrument.query("TRIGGERS?") : "";
        status = usb488Trigger(instrument.session());
        const ViStatus ren = usb488RemoteEnable(instrument.session(), true);
        if (c.full) {
            const std::string triggers = instrument.query("TRIGGERS?");
            check(which + " is triggered once",
                  status == VI_SUCCESS &&
                      std::atoi(triggers.c_str()) == std::atoi(before.c_str()) + 1,
                  statusName(status) + " " + shownText(before) + " then " + shownText(triggers));
            const std::string remote = instrument.query("REMOTE?");
            check(which + " has REN asserted", ren == VI_SUCCESS && remote == "REN=1 LLO=0\n",
                  statusName(ren) + " " + shownText(remote));
            usb488RemoteEnable(instrument.session(), false);
        } else {
            check(which + " refuses the trigger and REN it does not offer",
                  status == VI_ERROR_NSUP_OPER && ren == VI_ERROR_NSUP_OPER,
                  statusName(status) + " " + statusName(ren));
        }
        const std::string identity = instrument.query("*IDN?");
        check("after " + which + "'s USB488 requests the next query works", identity == c.identity,
              shownText(identity));
    }
}

void checkPlainRun(const VisaFunctions& visa, const Bus& bus)
{
    {
        Session instrument(visa, guestIdentity(kSerial));
        checkDiscovery(visa, bus, instrument);

        std::string answer = instrument.query("  *IDN?  ");
        check("SEND then READ returns the identity", answer == guestIdentity(kSerial),
              shownText(answer));
        answer = instrument.query("ECHO? 5%s \\n%%");
        check("percent signs and backslashes go out as typed", answer == "5%s \\n%%\n",
              shownText(answer));

        instrument.select(guestIdentity(""));
        answer = instrument.query("*IDN?");
        check("the instrument without a serial answers on its own session",
              answer == guestIdentity(""), shownText(answer));
        instrument.select(guestIdentity(kSerial));

        {
            const TimeoutScope timeout(instrument, kShortTimeout);
            instrument.send("HANG?");
            const auto started = Clock::now();
            answer = instrument.read();
            const auto waited = Clock::now() - started;
            check("an unanswered query times out", answer.starts_with("Read failed: VI_ERROR_TMO"),
                  shownText(answer));
            check("the time-out waits about as long as set",
                  waited >= kShortTimeout && waited < 1500ms, milliseconds(waited));
        }
        checkNextQueryWorks(instrument, "the time-out and abort");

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

        checkAnswerShapes(visa, bus, instrument);
        checkLargeBlocks(instrument, {bus.packetSize >= 512, true});
        checkDeviceFaults(visa, instrument, kLibusbRoad);
        checkDeadlines(visa, instrument);
        checkUnansweredAbort(instrument, kLibusbRoad);
        checkTroubleWithinTimeout(visa, instrument, kLibusbRoad);
    }
    // In a resource manager of its own, once the app's sessions are closed.
    checkCloseEndsAWaitingRead();
    checkTerminateEndsAWaitingRead();
    checkUsb488(visa);
    checkServiceRequests(kDescriptor, bus.unnamedDescriptor());
    {
        Session instrument(visa, guestIdentity(kSerial));
        instrument.send("SLOWCLEAR? 3"); // for the clear of the next open
    }
    {
        Session instrument(visa, guestIdentity(kSerial));
        checkNextQueryWorks(instrument, "a clear that stayed pending");
    }

    // Long and short: a short answer is the one a device's FIFO holds whole.
    for (const char* unread : {"LONG? 3000", "*IDN?"}) {
        const std::string error = abandonRead(bus.withSerial, unread, 3000);
        check(std::string("a program leaves the answer to ") + unread + " unread", error.empty(),
              error);
        Session instrument(visa, guestIdentity(kSerial));
        checkNextQueryWorks(instrument, std::string("the clear of an unread answer to ") + unread);
    }
    checkUnplug(visa, bus);
}

struct PeerRow {
    std::string what;
    std::string command;
    std::string expected;
};

std::vector<PeerRow> peerRows(const Bus& bus)
{
    std::vector<PeerRow> rows{
        {"the identity", "*IDN?", guestIdentity(kSerial)},
        {"a multi-packet answer", "LONG? 1500", patternText(1500)},
        {"an answer in several messages", "PIECES? 300", patternText(300)},
    };
    for (const std::size_t length : boundaryLengths(bus)) {
        rows.push_back({"12 + " + std::to_string(length) + " bytes, a packet boundary",
                        "LONG? " + std::to_string(length), patternText(length)});
    }
    return rows;
}

// Another program holds the instrument's device node open through BenchTalk's whole run.
void checkHeldNode(const VisaFunctions& visa, const std::string& node)
{
    const int held = open(node.c_str(), O_RDWR);
    {
        Session instrument(visa, guestIdentity(kSerial));
        const std::string answer = instrument.query("*IDN?");
        check("BenchTalk's query works while another program holds " + node,
              answer == guestIdentity(kSerial), shownText(answer));
    }
    const PeerAnswer answer = queryOpenNode(held, "*IDN?");
    check("the other program's session still works afterwards",
          held >= 0 && answer.bytes == guestIdentity(kSerial),
          answer.error.empty() ? shownText(answer.bytes) : answer.error);
    if (held >= 0) {
        close(held);
    }
}

// The kernel's usbtmc driver lets go of one interface, or takes it again, as its sysfs files do.
bool setKernelDriver(const GuestDevice& device, bool bound)
{
    std::ofstream file(std::string("/sys/bus/usb/drivers/usbtmc/") + (bound ? "bind" : "unbind"));
    file << device.port << ":1.0\n";
    file.close();
    return !file.fail() && kernelDriverBound(device) == bound;
}

void checkRowsAgainstPeer(const VisaFunctions& visa, Session& instrument,
                          const std::vector<PeerRow>& rows, const std::vector<PeerAnswer>& peer,
                          const std::string& path)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ViStatus status = VI_SUCCESS;
        instrument.send(rows[i].command);
        const std::string answer = readLarge(visa, instrument.session(), status);
        check(path + " reads " + rows[i].what + " byte for byte as the kernel's driver",
              status == VI_SUCCESS && answer == peer[i].bytes, shownText(answer));
    }
}

void checkKernelDriverRun(const VisaFunctions& visa, const Bus& bus)
{
    check("the kernel's usbtmc driver holds both interfaces first",
          kernelDriverBound(bus.withSerial) && kernelDriverBound(bus.withoutSerial));
    const std::optional<std::string> node = usbtmcNode(bus.withSerial);
    const std::optional<std::string> unnamedNode = usbtmcNode(bus.withoutSerial);
    check("each instrument has its own device node", node && unnamedNode && node != unnamedNode,
          node.value_or("none") + " " + unnamedNode.value_or("none"));
    if (!node || !unnamedNode) {
        return;
    }

    const std::vector<PeerRow> rows = peerRows(bus);
    std::vector<PeerAnswer> peer;
    for (const PeerRow& row : rows) {
        peer.push_back(queryThroughKernel(*node, row.command));
        check("the kernel's driver reads " + row.what + " as sent",
              peer.back().error.empty() && peer.back().bytes == row.expected,
              peer.back().error.empty() ? shownText(peer.back().bytes) : peer.back().error);
    }
    const PeerAnswer unnamed = queryThroughKernel(*unnamedNode, "*IDN?");
    check("the kernel's driver reads the identity of the instrument without a serial",
          unnamed.bytes == guestIdentity(""),
          unnamed.error.empty() ? shownText(unnamed.bytes) : unnamed.error);

    // BenchTalk goes through the driver's device node and leaves the driver bound.
    {
        Session instrument(visa, guestIdentity(kSerial));
        checkDiscovery(visa, bus, instrument);
        check("the kernel's driver keeps both interfaces while the sessions are open",
              kernelDriverBound(bus.withSerial) && kernelDriverBound(bus.withoutSerial));
        const std::string identity = instrument.query("*IDN?");
        check("SEND then READ works through the device node", identity == guestIdentity(kSerial),
              shownText(identity));
        checkRowsAgainstPeer(visa, instrument, rows, peer, "the backend through the device node");
        const std::string first = instrument.query("LONG? 450");
        std::string rest = instrument.read();
        rest += instrument.read();
        check("through the device node a long answer is read 200 characters at a time",
              first.size() == 200 && first + rest == patternText(450),
              std::to_string(first.size()) + "+" + std::to_string(rest.size()));
        {
            const TimeoutScope timeout(instrument, kShortTimeout);
            instrument.send("HANG?");
            const auto started = Clock::now();
            const std::string answer = instrument.read();
            const auto waited = Clock::now() - started;
            check("through the device node an unanswered query times out within its time-out",
                  answer.starts_with("Read failed: VI_ERROR_TMO") &&
                      waited < kShortTimeout + kAbortAllowance,
                  shownText(answer) + " " + milliseconds(waited));
        }
        checkNextQueryWorks(instrument, "a time-out through the device node");
        // The libusb road's rows, on this one.
        onRoad(kNodeRoad);
        checkAnswerShapes(visa, bus, instrument);
        checkLargeBlocks(instrument, {bus.packetSize >= 512, true});
        checkDeviceFaults(visa, instrument, kNodeRoad);
        checkDeadlines(visa, instrument);
        checkUnansweredAbort(instrument, kNodeRoad);
        checkTroubleWithinTimeout(visa, instrument, kNodeRoad);
    }
    // In a resource manager of its own, once the app's sessions are closed.
    checkCloseEndsAWaitingRead();
    checkTerminateEndsAWaitingRead();
    checkUsb488(visa);
    checkServiceRequests(kDescriptor, bus.unnamedDescriptor());
    check("the kernel's driver holds both interfaces after the sessions are closed",
          kernelDriverBound(bus.withSerial) && kernelDriverBound(bus.withoutSerial));
    const std::optional<std::string> nodeAgain = usbtmcNode(bus.withSerial);
    check("the instrument keeps its device node across BenchTalk's session", nodeAgain == node,
          *node + " became " + nodeAgain.value_or("none"));
    const PeerAnswer again = queryThroughKernel(nodeAgain.value_or("none"), "*IDN?");
    check("the kernel's driver works after BenchTalk's session",
          again.bytes == guestIdentity(kSerial),
          again.error.empty() ? shownText(again.bytes) : again.error);
    checkHeldNode(visa, *node);

    // With the driver let go, the backend's own USB path must read what the driver read.
    onRoad(kLibusbRoad);
    if (!setKernelDriver(bus.withSerial, false)) {
        check("the kernel's driver lets go of the interface", false);
        return;
    }
    {
        Session instrument(visa, guestIdentity(kSerial));
        checkRowsAgainstPeer(visa, instrument, rows, peer, "the backend over libusb");
    }
    check("the kernel's driver takes the interface again", setKernelDriver(bus.withSerial, true));
    // Unplugged while the driver holds it: the node goes, and a new one comes with the device.
    onRoad(kNodeRoad);
    checkUnplug(visa, bus, true);
}

// Gives up root for good, so the device node (mode 0600) can no longer be opened.
bool becomeNobody()
{
    constexpr uid_t kNobody = 65534;
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
           getuid() == kNobody;
}

void checkNoAccessRun(const VisaFunctions& visa, const Bus& bus)
{
    if (!becomeNobody()) {
        check("the check runs without root", false);
        return;
    }
    Session instrument(visa, guestIdentity(kSerial));
    const std::string reason = " (open failed: VI_ERROR_NPERMISSION: no permission to open the "
                               "device — see the udev rule in the README)";
    check("without permission each entry names the device and the reason",
          sorted(instrument.entries()) ==
              sorted({kDescriptor + reason, bus.unnamedDescriptor() + reason}),
          instrument.entries().empty() ? "no entry" : shownText(instrument.entries().front()));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string run = argc > 1 ? argv[1] : "plain";
    const std::optional<Bus> bus = findBus();
    const std::string speed = !bus                               ? "?"
                              : bus->withSerial.speedMbps >= 480 ? "high speed"
                                                                 : "full speed";
    g_speed = speed;
    onRoad(run == "kernel-driver" ? kNodeRoad : kLibusbRoad);
    const VisaFunctions& visa = libraryVisaFunctions();
    if (!bus) {
        check("two instruments on the bus, one with the serial " + std::string(kSerial) +
                  " and one with none",
              false);
    } else if (run == "plain") {
        checkPlainRun(visa, *bus);
    } else if (run == "kernel-driver") {
        checkKernelDriverRun(visa, *bus);
    } else if (run == "no-access") {
        checkNoAccessRun(visa, *bus);
    } else {
        std::fprintf(stderr, "usage: %s plain|kernel-driver|no-access\n", argv[0]);
        return 2;
    }
    std::printf("GUEST-RESULT %s, %s: %s (%d checks, %d failed)\n", run.c_str(), speed.c_str(),
                checksFailed() == 0 ? "PASS" : "FAIL", checksRun(), checksFailed());
    return checksFailed() == 0 ? 0 : 1;
}
