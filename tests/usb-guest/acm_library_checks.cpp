/*
 * Drives the emulated serial adapter through the loaded VISA library, then asks the adapter over
 * the same line what reached it and compares the two. runLibraryChecks loads the library, opens a
 * resource manager and lends one AdapterSession to a chain of checks. As they share that session,
 * each has to leave it in a state the next can use: 9600 8 N 1, no flow control, reads that end at
 * a line feed. The unplug check comes last with sessions of its own, because it takes the tty away
 * and brings it back by signalling the gadget process.
 */
#include "acm_library_checks.h"

#include "all_operations.h"
#include "emulated_instrument.h"
#include "guest_report.h"
#include "guest_unplug.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a read may take beyond the unplug: the hang-up is immediate, the rest is the emulator.
constexpr auto kUnplugAllowance = 1000ms;

// Owns one VISA session and closes it on destruction, but only borrows the function table, which
// must outlive it. A failed open doesn't throw: the object still exists, and openStatus tells the
// caller.
class AdapterSession {
  public:
    AdapterSession(const AllOperations& visa, ViSession rm, const std::string& resource)
        : m_visa(visa)
    {
        m_status = visa.viOpen(rm, resource.c_str(), VI_NO_LOCK, 0, &m_session);
        if (m_status == VI_SUCCESS) {
            set(VI_ATTR_TMO_VALUE, 3000);
        }
    }
    ~AdapterSession()
    {
        // Tests the handle, not the status, so a session opened with a warning code is closed too.
        if (m_session != VI_NULL) {
            m_visa.viClose(m_session);
        }
    }
    // A copy would hold the same handle and close it a second time.
    AdapterSession(const AdapterSession&) = delete;
    AdapterSession& operator=(const AdapterSession&) = delete;

    ViStatus openStatus() const { return m_status; }
    ViSession session() const { return m_session; }
    ViStatus set(ViAttr attribute, ViAttrState value)
    {
        return m_visa.viSetAttribute(m_session, attribute, value);
    }
    // Reads any attribute of up to 32 bits into a zeroed slot. The library writes just two bytes
    // for a 16-bit attribute, so the zeroes supply the upper half on a little-endian machine. The
    // value is not sign-extended: a 16-bit -1 would come back as 65535.
    std::int64_t get(ViAttr attribute, ViStatus* status = nullptr)
    {
        std::uint32_t slot = 0;
        const ViStatus got = m_visa.viGetAttribute(m_session, attribute, &slot);
        if (status != nullptr) {
            *status = got;
        }
        return slot; // the 16-bit states are 0 or 1 here
    }
    ViStatus write(std::string_view bytes)
    {
        ViUInt32 count = 0;
        return m_visa.viWrite(m_session, reinterpret_cast<ViConstBuf>(bytes.data()),
                              static_cast<ViUInt32>(bytes.size()), &count);
    }
    // Allocates the full count up front and cuts the string to what arrived, so a read that fails
    // half way still returns its partial data beside the status.
    std::pair<ViStatus, std::string> read(ViUInt32 count)
    {
        std::string data(count, '\0');
        ViUInt32 got = 0;
        const ViStatus status =
            m_visa.viRead(m_session, reinterpret_cast<ViPBuf>(data.data()), count, &got);
        data.resize(got);
        return {status, data};
    }
    // The answer without its line feed; empty when the write or the read failed.
    std::string query(std::string_view message)
    {
        if (write(std::string(message) + "\n") != VI_SUCCESS) {
            return {};
        }
        // Ends at the line feed only while END_IN is TERMCHAR. Under END_IN NONE this would wait
        // for all 65536 bytes or the timeout.
        auto [status, answer] = read(65536);
        // viRead reports a termination character or a full count with positive codes, so a
        // comparison with VI_SUCCESS would throw good answers away.
        if (viFailed(status)) {
            return {};
        }
        if (!answer.empty() && answer.back() == '\n') {
            answer.pop_back();
        }
        return answer;
    }

  private:
    const AllOperations& m_visa;
    ViSession m_session = VI_NULL;
    ViStatus m_status = VI_ERROR_RSRC_NFOUND;
};

// Shows a status as the VISA headers write it: a timeout, -1073807339 as a signed number, prints
// as 0xBFFF0015.
std::string statusText(ViStatus status)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    return hex;
}

// Sets four attributes per row and has the adapter repeat the coding it was given. The last row
// matters beyond its own check: the flow control loop below expects to find 9600 8 N 1.
void checkLineAttributes(AdapterSession& adapter)
{
    struct Case {
        ViUInt32 baud;
        ViUInt16 dataBits;
        ViUInt16 parity;
        ViUInt16 stopBits;
        const char* arrived;
    };
    const Case cases[] = {
        {115200, 8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, "115200 8 N 1"},
        {19200, 7, VI_ASRL_PAR_EVEN, VI_ASRL_STOP_ONE, "19200 7 E 1"},
        {57600, 8, VI_ASRL_PAR_ODD, VI_ASRL_STOP_TWO, "57600 8 O 2"},
        {38400, 6, VI_ASRL_PAR_MARK, VI_ASRL_STOP_ONE, "38400 6 M 1"},
        {4800, 7, VI_ASRL_PAR_SPACE, VI_ASRL_STOP_ONE, "4800 7 S 1"},
        {250000, 8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, "250000 8 N 1"}, // not a standard rate
        {9600, 8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, "9600 8 N 1"},
    };
    for (const Case& one : cases) {
        // The first refused attribute stops the chain. LINE? is still asked, so the report shows
        // how far the settings got.
        const bool set = adapter.set(VI_ATTR_ASRL_BAUD, one.baud) == VI_SUCCESS &&
                         adapter.set(VI_ATTR_ASRL_DATA_BITS, one.dataBits) == VI_SUCCESS &&
                         adapter.set(VI_ATTR_ASRL_PARITY, one.parity) == VI_SUCCESS &&
                         adapter.set(VI_ATTR_ASRL_STOP_BITS, one.stopBits) == VI_SUCCESS;
        const std::string line = adapter.query("LINE?");
        // The added space closes the stop bits field. Without it, "115200 8 N 1" would also accept
        // an answer with 1.5 stop bits.
        check(std::string("attributes to SET_LINE_CODING ") + one.arrived,
              set && line.starts_with(std::string(one.arrived) + " "), shownText(line));
    }
    // RS-232's flow control has no request of its own on this bus: set, read back, and the
    // line coding stays as it was.
    for (const ViUInt16 flow : {VI_ASRL_FLOW_XON_XOFF, VI_ASRL_FLOW_RTS_CTS, VI_ASRL_FLOW_NONE}) {
        const ViStatus status = adapter.set(VI_ATTR_ASRL_FLOW_CNTRL, flow);
        const std::int64_t back = adapter.get(VI_ATTR_ASRL_FLOW_CNTRL);
        const std::string line = adapter.query("LINE?");
        check("VI_ATTR_ASRL_FLOW_CNTRL " + std::to_string(flow),
              status == VI_SUCCESS && back == flow && line.starts_with("9600 8 N 1 "),
              statusText(status) + ", " + shownText(line));
    }
}

// Needs flow control at NONE, as checkLineAttributes leaves it, so that RTS can be set by hand.
// From row to row one line changes, and the first and third rows are opposites, so DTR and RTS
// swapped on the way would show. The last row leaves both asserted.
void checkControlLines(AdapterSession& adapter)
{
    struct Case {
        ViInt16 dtr;
        ViInt16 rts;
        const char* arrived;
    };
    const Case cases[] = {{VI_STATE_UNASSERTED, VI_STATE_ASSERTED, "DTR=0 RTS=1"},
                          {VI_STATE_UNASSERTED, VI_STATE_UNASSERTED, "DTR=0 RTS=0"},
                          {VI_STATE_ASSERTED, VI_STATE_UNASSERTED, "DTR=1 RTS=0"},
                          {VI_STATE_ASSERTED, VI_STATE_ASSERTED, "DTR=1 RTS=1"}};
    for (const Case& one : cases) {
        const bool set =
            adapter.set(VI_ATTR_ASRL_DTR_STATE, static_cast<ViUInt16>(one.dtr)) == VI_SUCCESS &&
            adapter.set(VI_ATTR_ASRL_RTS_STATE, static_cast<ViUInt16>(one.rts)) == VI_SUCCESS;
        const std::string line = adapter.query("LINE?");
        const bool readBack = adapter.get(VI_ATTR_ASRL_DTR_STATE) == one.dtr &&
                              adapter.get(VI_ATTR_ASRL_RTS_STATE) == one.rts;
        check(std::string("DTR_STATE/RTS_STATE to SET_CONTROL_LINE_STATE ") + one.arrived,
              set && readBack && line.ends_with(one.arrived), shownText(line));
    }
}

// The answer reads "<count> <milliseconds>", with " ON" added during a break. For "3 120 ON" atoi
// stops at the first space and gives 3; a failed query gives 0.
int breakCount(const std::string& breaks)
{
    return std::atoi(breaks.c_str());
}

// Gives 120 for "3 120 ON", and -1 when there is no second field, which no length check accepts.
int lastBreakLength(const std::string& breaks)
{
    const std::size_t space = breaks.find(' ');
    return space == std::string::npos ? -1 : std::atoi(breaks.c_str() + space + 1);
}

// Counts from the number found at the start, so breaks sent by earlier checks don't matter.
// Starting at 4, the held break makes it 5 once released, and the one after the message makes it
// 6.
void checkBreaks(AdapterSession& adapter)
{
    const int before = breakCount(adapter.query("BREAKS?"));
    const bool on = adapter.set(VI_ATTR_ASRL_BREAK_STATE, VI_STATE_ASSERTED) == VI_SUCCESS;
    const std::string during = adapter.query("BREAKS?");
    const bool off = adapter.set(VI_ATTR_ASRL_BREAK_STATE, VI_STATE_UNASSERTED) == VI_SUCCESS;
    const std::string after = adapter.query("BREAKS?");
    check("BREAK_STATE held, then released: SEND_BREAK on and off",
          on && off && during.ends_with(" ON") && breakCount(after) == before + 1,
          shownText(during) + " then " + shownText(after));

    // END_OUT BREAK: a break of BREAK_LEN after each message.
    constexpr int kLength = 100;
    const bool ends = adapter.set(VI_ATTR_ASRL_BREAK_LEN, kLength) == VI_SUCCESS &&
                      adapter.set(VI_ATTR_ASRL_END_OUT, VI_ASRL_END_BREAK) == VI_SUCCESS &&
                      adapter.set(VI_ATTR_SEND_END_EN, VI_TRUE) == VI_SUCCESS;
    // *CLS has no reply, so nothing is left unread in front of the next answer.
    const ViStatus written = adapter.write("*CLS\n");
    // Has to come before the query: BREAKS? would otherwise get a break of its own and could
    // disturb the count.
    adapter.set(VI_ATTR_ASRL_END_OUT, VI_ASRL_END_NONE);
    const std::string breaks = adapter.query("BREAKS?");
    // Accepts 100 to 599 ms: never shorter than asked, with room for scheduling delays in the
    // guest.
    check("END_OUT BREAK: a break of BREAK_LEN after the message",
          ends && written == VI_SUCCESS && breakCount(breaks) == before + 2 &&
              lastBreakLength(breaks) >= kLength && lastBreakLength(breaks) < kLength + 500,
          shownText(breaks));
}

// Works in the other direction: a text command makes the adapter change its modem lines, and the
// attributes must follow. The first two rows are complements, so each of the three lines is seen
// both on and off; the last row clears RI again.
void checkModemLines(AdapterSession& adapter)
{
    struct Case {
        const char* command;
        ViInt16 dcd;
        ViInt16 dsr;
        ViInt16 ri;
    };
    const Case cases[] = {
        {"MODEM 1 1 0", VI_STATE_ASSERTED, VI_STATE_ASSERTED, VI_STATE_UNASSERTED},
        {"MODEM 0 0 1", VI_STATE_UNASSERTED, VI_STATE_UNASSERTED, VI_STATE_ASSERTED},
        {"MODEM 0 0 0", VI_STATE_UNASSERTED, VI_STATE_UNASSERTED, VI_STATE_UNASSERTED}};
    for (const Case& one : cases) {
        const ViStatus sent = adapter.write(std::string(one.command) + "\n");
        // get never returns a negative number, so -1 can't match an expected state.
        std::int64_t dcd = -1;
        std::int64_t dsr = -1;
        std::int64_t ri = -1;
        // The notification comes on its own endpoint, a moment after the command.
        for (const auto until = Clock::now() + 2s; Clock::now() < until;
             std::this_thread::sleep_for(1ms)) {
            // These are three separate calls, and a notification may land between them. A mixed
            // result just fails the comparison and is read again a millisecond later.
            dcd = adapter.get(VI_ATTR_ASRL_DCD_STATE);
            dsr = adapter.get(VI_ATTR_ASRL_DSR_STATE);
            ri = adapter.get(VI_ATTR_ASRL_RI_STATE);
            if (dcd == one.dcd && dsr == one.dsr && ri == one.ri) {
                break;
            }
        }
        check(std::string("SERIAL_STATE from ") + one.command + " as DCD/DSR/RI_STATE",
              sent == VI_SUCCESS && dcd == one.dcd && dsr == one.dsr && ri == one.ri,
              "DCD " + std::to_string(dcd) + " DSR " + std::to_string(dsr) + " RI " +
                  std::to_string(ri));
    }
    // cdc_acm reports CTS as always on: the bus carries no CTS.
    check("CTS_STATE as the driver reports it",
          adapter.get(VI_ATTR_ASRL_CTS_STATE) == VI_STATE_ASSERTED);
}

// Switches the session to the protocol that sends 488.2 commands as text, since a serial line has
// no status poll or trigger of its own, and returns it to NORMAL at the end.
void checkStatusProtocol(const AllOperations& visa, AdapterSession& adapter)
{
    const bool strs = adapter.set(VI_ATTR_IO_PROT, VI_PROT_4882_STRS) == VI_SUCCESS;
    // *CLS empties the event register first, so the bit can only come from this *OPC: it sets
    // event bit 0, which *ESE 1 lets through to the summary.
    adapter.write("*CLS;*ESE 1;*OPC\n"); // the event summary bit, 32, in the status byte
    ViUInt16 statusByte = 0;
    const ViStatus polled = visa.viReadSTB(adapter.session(), &statusByte);
    check("viReadSTB with VI_PROT_4882_STRS sends *STB?",
          strs && polled == VI_SUCCESS && (statusByte & 0x20) != 0,
          statusText(polled) + ", status byte " + std::to_string(statusByte));
    const ViStatus triggered = visa.viAssertTrigger(adapter.session(), VI_TRIG_PROT_DEFAULT);
    const std::string triggers = adapter.query("TRIGGERS?");
    check("viAssertTrigger with VI_PROT_4882_STRS sends *TRG",
          triggered == VI_SUCCESS && triggers == "1", shownText(triggers));
    adapter.set(VI_ATTR_IO_PROT, VI_PROT_NORMAL);
}

void checkBlockRead(AdapterSession& adapter)
{
    // A block holds line feeds: END_IN NONE reads it by its count alone.
    constexpr std::size_t kBlock = 1024 * 1024;
    // The expected length is the header, the block and one byte for the closing line feed.
    const std::string header = blockHeader(kBlock);
    const bool none = adapter.set(VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE) == VI_SUCCESS &&
                      adapter.set(VI_ATTR_TMO_VALUE, 20000) == VI_SUCCESS;
    adapter.write("BLOCK? " + std::to_string(kBlock) + "\n");
    const auto [status, block] = adapter.read(static_cast<ViUInt32>(header.size() + kBlock + 1));
    // The size is compared first because the loop indexes the block without further tests. The
    // loop stops at the first wrong byte.
    bool exact = block.size() == header.size() + kBlock + 1 && block.starts_with(header);
    for (std::size_t i = 0; exact && i < kBlock; ++i) {
        exact = static_cast<std::uint8_t>(block[header.size() + i]) == blockByte(i);
    }
    check("BLOCK? of 1 MiB by viRead with END_IN NONE", none && exact && !viFailed(status),
          statusText(status) + ", " + std::to_string(block.size()) + " bytes");
    // Restores what query depends on: reads that end at a line feed, and the 3 s timeout.
    adapter.set(VI_ATTR_ASRL_END_IN, VI_ASRL_END_TERMCHAR);
    adapter.set(VI_ATTR_TMO_VALUE, 3000);
}

// The same signal pulls the adapter and plugs it in again, so the two kills must stay paired and
// in order. The inner scope closes the session before the replug: while the old tty is held open
// its number stays taken, and the adapter could return under another name.
void checkUnplug(const AllOperations& visa, ViSession rm, const AcmSetup& setup,
                 const std::string& resource)
{
    {
        AdapterSession adapter(visa, rm, resource);
        adapter.set(VI_ATTR_TMO_VALUE, 10000);
        // Hands over the reader's kernel thread id, which names its directory under
        // /proc/self/task. The get below also waits until the thread has started.
        std::promise<pid_t> reader;
        std::future<pid_t> readerThread = reader.get_future();
        auto reading = std::async(std::launch::async, [&] {
            reader.set_value(gettid());
            const auto result = adapter.read(64);
            return std::make_pair(result.first, Clock::now());
        });
        // Pulled while the read waits for the tty, in poll.
        const std::string channel =
            "/proc/self/task/" + std::to_string(readerThread.get()) + "/wchan";
        // wchan names the kernel function the thread sleeps in. After a second the test goes ahead
        // regardless, so a different name there can't hang it.
        for (const auto until = Clock::now() + 1s; Clock::now() < until;
             std::this_thread::sleep_for(1ms)) {
            std::ifstream file(channel);
            std::string waitingIn;
            file >> waitingIn;
            if (waitingIn == "do_sys_poll") {
                break;
            }
        }
        // Taken before the signal, while the end is taken in the reader thread, so the figure
        // covers the signal's delivery but not this thread's wait for the result.
        const auto unplugged = Clock::now();
        const bool pulled = kill(setup.gadget, SIGUSR2) == 0;
        const auto [status, at] = reading.get();
        // The 10 s read timeout is far above the allowance, so a read that merely timed out can't
        // pass.
        check("unplug mid-viRead: VI_ERROR_CONN_LOST at once",
              pulled && status == VI_ERROR_CONN_LOST && at - unplugged < kUnplugAllowance,
              statusText(status) + " after " + milliseconds(at - unplugged));
        check("unplug: a viWrite then fails with VI_ERROR_CONN_LOST",
              adapter.write("*IDN?\n") == VI_ERROR_CONN_LOST);
    } // closed
    // Waits for the old node to vanish; otherwise waitForPath could find it still there and take
    // it for the new one.
    bool gone = false;
    for (const auto until = Clock::now() + 10s; !gone && Clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
        gone = access(setup.tty.c_str(), F_OK) != 0;
    }
    const bool back = gone && kill(setup.gadget, SIGUSR2) == 0 && waitForPath(setup.tty, 10s);
    AdapterSession again(visa, rm, resource);
    std::string identity = guestIdentity(setup.serial);
    // query strips the line feed, so the expected text loses its last character as well.
    identity.pop_back();
    const std::string answer = back ? again.query("*IDN?") : "";
    check("plugged in again: a new session answers", answer == identity, shownText(answer));
}

} // namespace

// Stops early when the library or the session can't be opened, as the later checks would only
// repeat that failure.
void runLibraryChecks(const AcmSetup& setup)
{
    setCheckContext("serial adapter, BenchTalk's VISA library");
    AllOperations visa;
    ViSession rm = VI_NULL;
    if (!visa.load(BENCHTALK_VISA_LIBRARY) || visa.viOpenDefaultRM(&rm) != VI_SUCCESS) {
        check("loads " BENCHTALK_VISA_LIBRARY, false, dlerror());
        return;
    }
    const std::string resource = "ASRL" + setup.tty + "::INSTR";
    {
        AdapterSession adapter(visa, rm, resource);
        check("viOpen " + resource, adapter.openStatus() == VI_SUCCESS,
              statusText(adapter.openStatus()));
        if (adapter.openStatus() != VI_SUCCESS) {
            visa.viClose(rm);
            return;
        }
        std::string identity = guestIdentity(setup.serial);
        identity.pop_back();
        const std::string answer = adapter.query("*IDN?");
        check("*IDN? by viWrite and viRead", answer == identity, shownText(answer));
        // Runs first among the line checks, for the 9600 8 N 1 and the absent flow control it
        // leaves behind.
        checkLineAttributes(adapter);
        checkControlLines(adapter);
        checkBreaks(adapter);
        checkModemLines(adapter);
        checkStatusProtocol(visa, adapter);
        checkBlockRead(adapter);
    }
    // The shared session is closed by now, so it doesn't hold the tty during the unplug.
    checkUnplug(visa, rm, setup, resource);
    visa.viClose(rm);
}
