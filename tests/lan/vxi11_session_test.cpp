// VXI-11 sessions on BenchTalk's library, loaded as a client loads it, against the emulated
// VXI-11 instrument in the test's own network namespace: attributes, locks between two
// programs (another link on the same device), service requests as events, viTerminate and
// viClose from another thread through the abort channel, and the server's faults.
#include "all_operations.h"
#include "visa_extended_api.h"
#include "visa_status.h"
#include "vxi11_open.h"
#include "vxi11_server.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Allowance on top of a nominal timeout for scheduling and the round trip; the upper bounds below
// add it to the time a call may take.
constexpr auto kSlack = 250ms;
constexpr ViUInt32 kShortTimeout = 300;
constexpr const char* kName = "TCPIP0::127.0.0.1::inst0::INSTR";

// One copy of the library serves all tests in the process, loaded at first use. ADD_FAILURE is
// used because the ASSERT macros return without a value, which a function returning a reference
// cannot do.
const AllOperations& visa()
{
    static AllOperations loaded;
    if (loaded.handle == nullptr && !loaded.load(BENCHTALK_VISA_LIBRARY)) {
        ADD_FAILURE() << dlerror();
    }
    return loaded;
}

// Each test gets a new server, a resource manager and one open session, so a fault armed or a lock
// left behind in one test does not reach the next.
class Vxi11Session : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        m_server = Vxi11Server::start({}, &error);
        ASSERT_TRUE(m_server) << error;
        // A fatal failure here keeps the test body from running, so nothing calls through function
        // pointers that were not loaded.
        ASSERT_NE(visa().handle, nullptr);
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
        ASSERT_EQ(statusName(open(m_vi)), "VI_SUCCESS");
    }
    void TearDown() override
    {
        // Closing the resource manager closes the sessions opened through it, m_vi included. It
        // comes before the server goes, while the links can still be ended properly.
        visa().viClose(m_rm);
        m_server.reset();
    }

    ViStatus open(ViSession& vi, ViAccessMode mode = VI_NO_LOCK)
    {
        return visa().viOpen(m_rm, kName, mode, 2000, &vi);
    }
    static ViStatus write(ViSession vi, const std::string& text)
    {
        ViUInt32 written = 0;
        return visa().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                              static_cast<ViUInt32>(text.size()), &written);
    }
    // One write and one read, for answers of up to 512 bytes. The checks are EXPECTs, so a failed
    // step is reported and the caller still gets a string to compare.
    static std::string query(ViSession vi, const std::string& text)
    {
        EXPECT_EQ(write(vi, text), VI_SUCCESS);
        std::array<ViUInt8, 512> buffer{};
        ViUInt32 got = 0;
        EXPECT_EQ(statusName(visa().viRead(vi, buffer.data(), buffer.size(), &got)), "VI_SUCCESS");
        // Built from pointer and count, as viRead adds no terminating null.
        return {reinterpret_cast<const char*>(buffer.data()), got};
    }

    std::unique_ptr<Vxi11Server> m_server;
    ViSession m_rm = VI_NULL;
    ViSession m_vi = VI_NULL;
};

TEST_F(Vxi11Session, QueryAndTheLinksAttributes)
{
    EXPECT_EQ(query(m_vi, "*IDN?\n").substr(0, 10), "BenchTalk,");
    std::array<ViChar, 256> text{};
    ASSERT_EQ(visa().viGetAttribute(m_vi, VI_ATTR_TCPIP_DEVICE_NAME, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "inst0");
    ASSERT_EQ(visa().viGetAttribute(m_vi, VI_ATTR_TCPIP_ADDR, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "127.0.0.1");
    // VISA writes through an untyped pointer, so the variable must have the attribute's exact
    // width, 16 bits here.
    ViUInt16 interface = 0;
    ASSERT_EQ(visa().viGetAttribute(m_vi, VI_ATTR_INTF_TYPE, &interface), VI_SUCCESS);
    EXPECT_EQ(interface, VI_INTF_TCPIP);
}

TEST_F(Vxi11Session, AnExclusiveLockKeepsAnotherProgramOut)
{
    // Another program: a link of its own to the same device, not through this library.
    OpenedConnection other = tcpip::openVxi11(parseResourceName(kName), 2000ms);
    // This link bypasses the library's own lock bookkeeping, so a refusal on it has to come from
    // the device's lock.
    ASSERT_EQ(other.status, VI_SUCCESS);
    ASSERT_EQ(visa().viLock(m_vi, VI_EXCLUSIVE_LOCK, 2000, nullptr, nullptr), VI_SUCCESS);
    const auto start = Clock::now();
    EXPECT_EQ(statusName(other.connection->write("*IDN?\n", true, 300ms)), "VI_ERROR_RSRC_LOCKED");
    // The refusal may use up the 300 ms it was given, plus the slack: 550 ms at most.
    EXPECT_LT(Clock::now() - start, 300ms + kSlack);
    EXPECT_EQ(statusName(other.connection->lockDevice(VI_EXCLUSIVE_LOCK, {}, 100ms)),
              "VI_ERROR_RSRC_LOCKED");
    // The lock keeps others out but not its holder.
    EXPECT_EQ(query(m_vi, "ECHO? mine\n"), "mine\n");
    ASSERT_EQ(visa().viUnlock(m_vi), VI_SUCCESS);
    // This command succeeds where the same kind of write was refused before viUnlock, which shows
    // that the device's lock was released as well.
    EXPECT_EQ(other.connection->write("ECHO? yours\n", true, 1000ms), VI_SUCCESS);
    EXPECT_EQ(other.connection->read(100, 1000ms).data, "yours\n");

    // Held by the other program, a viOpen that asks for the lock is refused, and so is viLock.
    ASSERT_EQ(other.connection->lockDevice(VI_EXCLUSIVE_LOCK, {}, 1000ms), VI_SUCCESS);
    ViSession locked = VI_NULL;
    EXPECT_EQ(statusName(open(locked, VI_EXCLUSIVE_LOCK)), "VI_ERROR_RSRC_LOCKED");
    EXPECT_EQ(statusName(visa().viLock(m_vi, VI_EXCLUSIVE_LOCK, 200, nullptr, nullptr)),
              "VI_ERROR_RSRC_LOCKED");
    // A shared lock is the library's alone: the device is not asked.
    std::array<ViChar, 256> key{};
    // With no key requested, VISA makes one up and writes it to `key`, which therefore has the 256
    // characters the standard calls for.
    EXPECT_EQ(visa().viLock(m_vi, VI_SHARED_LOCK, 200, nullptr, key.data()), VI_SUCCESS);
    EXPECT_EQ(visa().viUnlock(m_vi), VI_SUCCESS);
}

TEST_F(Vxi11Session, ServiceRequestsArriveAsEvents)
{
    // Events are queued from the moment they are enabled, so this must precede the request.
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // Message available (bit 4) raises a request once the answer waits.
    ASSERT_EQ(write(m_vi, "*SRE 16\n"), VI_SUCCESS);
    // The answer is left unread on purpose: message available stays set for both polls below.
    ASSERT_EQ(write(m_vi, "*IDN?\n"), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    ASSERT_EQ(statusName(visa().viWaitOnEvent(m_vi, VI_EVENT_SERVICE_REQ, 5000, &type, &event)),
              "VI_SUCCESS");
    EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
    visa().viClose(event);
    ViUInt16 statusByte = 0;
    // The poll after the request: RQS (bit 6) and MAV; the next poll finds RQS read.
    ASSERT_EQ(visa().viReadSTB(m_vi, &statusByte), VI_SUCCESS);
    // The mask 0x50 is bit 6 (0x40) with bit 4 (0x10); the other status bits are left out of the
    // comparison.
    EXPECT_EQ(statusByte & 0x50, 0x50);
    ASSERT_EQ(visa().viReadSTB(m_vi, &statusByte), VI_SUCCESS);
    EXPECT_EQ(statusByte & 0x50, 0x10);
    EXPECT_EQ(visa().viDisableEvent(m_vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
}

// A read job is aborted on its way and must end with an event that says so, after which the same
// session still answers.
TEST_F(Vxi11Session, TerminateAbortsTheJobAndTheSessionGoesOn)
{
    ASSERT_EQ(visa().viEnableEvent(m_vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // With 20 seconds allowed, a job that ends within the slack cannot have ended by its timeout.
    ASSERT_EQ(visa().viSetAttribute(m_vi, VI_ATTR_TMO_VALUE, 20000), VI_SUCCESS);
    ASSERT_EQ(write(m_vi, "NO ANSWER\n"), VI_SUCCESS); // the device answers nothing
    std::array<ViUInt8, 64> buffer{};
    ViJobId job = 0;
    // The job fills `buffer` after this call returns, so the array has to live until the
    // completion event.
    ASSERT_EQ(visa().viReadAsync(m_vi, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    std::this_thread::sleep_for(50ms); // the job's device_read is under way
    const auto start = Clock::now();
    ASSERT_EQ(visa().viTerminate(m_vi, VI_NULL, job), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    ASSERT_EQ(visa().viWaitOnEvent(m_vi, VI_EVENT_IO_COMPLETION, 5000, &type, &event), VI_SUCCESS);
    EXPECT_LT(Clock::now() - start, kSlack);
    ViStatus status = VI_SUCCESS;
    // The outcome of an asynchronous job is an attribute of its event; the return of viWaitOnEvent
    // tells only that an event came.
    ASSERT_EQ(visa().viGetAttribute(event, VI_ATTR_STATUS, &status), VI_SUCCESS);
    EXPECT_EQ(statusName(status), "VI_ERROR_ABORT");
    visa().viClose(event);
    // A late answer or a stuck link would show here as a wrong string or a timeout.
    EXPECT_EQ(query(m_vi, "ECHO? after\n"), "after\n");
}

TEST_F(Vxi11Session, CloseFromAnotherThreadEndsARead)
{
    ASSERT_EQ(visa().viSetAttribute(m_vi, VI_ATTR_TMO_VALUE, 20000), VI_SUCCESS);
    ASSERT_EQ(write(m_vi, "NO ANSWER\n"), VI_SUCCESS);
    // Written by the reader thread and looked at after join(), which orders the two, so neither
    // variable needs a lock.
    Clock::time_point ended;
    ViStatus readStatus = VI_SUCCESS;
    std::thread reader([&] {
        std::array<ViUInt8, 64> buffer{};
        ViUInt32 got = 0;
        readStatus = visa().viRead(m_vi, buffer.data(), buffer.size(), &got);
        ended = Clock::now();
    });
    std::this_thread::sleep_for(50ms);
    // Taken before viClose, so the measured span covers the close itself as well as the time the
    // read needs to return.
    const auto closed = Clock::now();
    EXPECT_EQ(visa().viClose(m_vi), VI_SUCCESS);
    reader.join();
    // Any error status will do: the test fixes that the read fails and how soon, not which code it
    // reports.
    EXPECT_TRUE(viFailed(readStatus)) << statusName(readStatus);
    EXPECT_LT(ended - closed, kSlack);
    ViSession next = VI_NULL;
    ASSERT_EQ(open(next), VI_SUCCESS);
    EXPECT_EQ(query(next, "ECHO? next\n"), "next\n");
}

TEST_F(Vxi11Session, ServerFaultsEndWithAClearStatusAndTheNextCallWorks)
{
    // A stale transaction id and an answer in fragments are to be absorbed by the client. A device
    // error, silence and a dropped connection each surface as a status of their own.
    const struct {
        const char* fault;
        const char* status;
    } cases[] = {
        {"stale-xid", "VI_SUCCESS"}, {"fragment=5", "VI_SUCCESS"},   {"error=17", "VI_ERROR_IO"},
        {"silent", "VI_ERROR_TMO"},  {"drop", "VI_ERROR_CONN_LOST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ViSession vi = VI_NULL;
        ASSERT_EQ(open(vi), VI_SUCCESS);
        ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, kShortTimeout), VI_SUCCESS);
        ASSERT_EQ(write(vi, "ECHO? faulted\n"), VI_SUCCESS);
        // Armed after the write has been answered, so that the read is the call that meets the
        // fault.
        ASSERT_TRUE(m_server->armFault(c.fault));
        std::array<ViUInt8, 64> buffer{};
        ViUInt32 got = 0;
        const auto start = Clock::now();
        EXPECT_EQ(statusName(visa().viRead(vi, buffer.data(), buffer.size(), &got)), c.status);
        // The bound is 300 + 250 = 550 ms, and it holds for the silent server too, whose read ends
        // by timeout.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kShortTimeout) + kSlack);
        visa().viClose(vi);
        // Recovery is tested on a new session, since a fault such as the dropped connection leaves
        // the old one without a link.
        ViSession next = VI_NULL;
        ASSERT_EQ(open(next), VI_SUCCESS);
        EXPECT_EQ(query(next, "ECHO? fine\n"), "fine\n");
        visa().viClose(next);
    }
}

TEST_F(Vxi11Session, ARefusedLockFailsTheCall)
{
    ASSERT_TRUE(m_server->armFault("refuse-lock"));
    EXPECT_EQ(statusName(visa().viLock(m_vi, VI_EXCLUSIVE_LOCK, 200, nullptr, nullptr)),
              "VI_ERROR_RSRC_LOCKED");
    // A lock that failed must leave the session as it was, still able to talk to the device.
    EXPECT_EQ(query(m_vi, "ECHO? unlocked\n"), "unlocked\n");
}

// The directory iterator's own descriptor is counted as well, by the same amount at each call, so
// comparisons between two counts hold.
std::size_t openDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
}

TEST_F(Vxi11Session, AThousandOpensAndClosesLeaveNothingBehind)
{
    // An ASSERT in here leaves the lambda, not the test; later cycles still run after a failure.
    const auto cycle = [&] {
        ViSession vi = VI_NULL;
        ASSERT_EQ(open(vi), VI_SUCCESS);
        ASSERT_EQ(visa().viClose(vi), VI_SUCCESS);
    };
    for (int i = 0; i < 20; ++i) {
        cycle(); // the first opens set up what every later one shares
    }
    // The emulated server, in this process, closes its side of a link on its own thread just
    // after the client's close: its descriptors are counted once they have settled.
    const auto settled = [](std::size_t atMost) {
        // Returns as soon as the count is low enough, or the last count seen after two seconds. A
        // real leak therefore costs a wait and still fails the check.
        const auto giveUp = Clock::now() + 2s;
        std::size_t count = openDescriptors();
        while (count > atMost && Clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
            count = openDescriptors();
        }
        return count;
    };
    const std::size_t descriptors = openDescriptors();
    const std::size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i) {
        cycle();
    }
    EXPECT_LE(settled(descriptors), descriptors);
    // The margin of 256 KiB over 1000 cycles is about 262 bytes each, so a loss of more than that
    // per open and close is caught.
    EXPECT_LT(mallinfo2().uordblks, heap + 256 * 1024) << "heap grew";
}

} // namespace
