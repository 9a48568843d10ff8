// Both roads of the USB backend, libusb and the kernel driver's node, over one emulated
// instrument behind their bus calls: every row must be answered alike on both, and each bus
// failure (a time-out, a STALL, a protocol error, an unplug, a short transfer, a request the
// driver holds for seconds) must end as the same VISA status.
#include "call_interrupt.h"
#include "fake_device.h"
#include "libusb_errors.h"
#include "libusb_pipes.h"
#include "node_connection.h"
#include "node_errors.h"
#include "node_pipes.h"
#include "usbtmc_description.h"
#include "usbtmc_messages.h"
#include "visa_extended_api.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using usbtmc::UsbtmcMessages;

// Given to the short calls. With kAllowance it makes a limit of 350 ms, below the 500 ms a
// Fault::Hang lasts, so a call that waits the hang out fails the elapsed-time checks instead of
// just passing them.
constexpr std::chrono::milliseconds kTimeout{100};
// What a call may take beyond its time-out: the abort or clear that follows a failure.
constexpr std::chrono::milliseconds kAllowance{250};
// 1 MiB, far above the longest row answer of 9000 bytes: with this count a read ends by END, not
// by the count, so rows that use it expect VI_SUCCESS and never VI_SUCCESS_MAX_CNT.
constexpr std::size_t kRead = 1 << 20;
// Long enough for megabytes on a loaded machine; a failure planned for a block ends sooner.
constexpr std::chrono::milliseconds kBlockTimeout{10'000};
// A planned time-out is waited out in full, so this sets how long the failing case takes;
// kBlockTimeout there would cost ten seconds on each road.
constexpr std::chrono::milliseconds kFailingBlockTimeout{500};

// Stands in for what a bus scan would find. Both roads start from it, so a difference between
// their answers cannot come from different descriptions of the device.
usbtmc::UsbtmcInterface fakeInterface(const FakeDevice& device)
{
    usbtmc::UsbtmcInterface interface;
    interface.name = "USB0::0x1209::0x0001::FAKE-1::INSTR";
    // In a USB endpoint address bit 7 is the direction: 0x02 is endpoint 2 OUT, and 0x83 below is
    // endpoint 3 IN.
    interface.bulkOut = 0x02;
    interface.bulkIn = 0x83;
    // The fake gives its packet size, 64, as a size_t; the cast narrows it openly to the field's
    // 16 bits.
    interface.bulkInPacketSize = static_cast<std::uint16_t>(device.packetSize());
    // Set for each fake, even one made with capabilities 0x00: the capability test still expects a
    // status byte from that one, while trigger and remote/local follow the bits the device
    // reports.
    interface.usb488 = true;
    interface.vendorId = 0x1209;
    interface.productId = 0x0001;
    // The same serial as in the resource name above and in identity(), which builds the expected
    // *IDN? answer from it.
    interface.serial = "FAKE-1";
    return interface;
}

// The same as the libusb road's scan gives it: no libusb device, since the fake stands behind
// the calls table.
usbtmc::LibusbInterface fakeLibusbInterface(const FakeDevice& device)
{
    usbtmc::LibusbInterface interface;
    // Assigning through a base reference fills just the UsbtmcInterface part; what LibusbInterface
    // adds stays as its construction left it.
    static_cast<usbtmc::UsbtmcInterface&>(interface) = fakeInterface(device);
    return interface;
}

// One road, opened on the device as the backend opens it.
class Road {
  public:
    // The tests own a road through std::unique_ptr<Road>, so deleting it must reach the derived
    // destructor, which ends the road's hold on the bus calls.
    virtual ~Road() = default;
    virtual ViStatus write(const std::string& text) = 0;
    // `count` is the most bytes to return. A message longer than that gives VI_SUCCESS_MAX_CNT,
    // and its rest stays to be read or cleared.
    virtual InstrumentConnection::ReadResult read(std::size_t count) = 0;
    // A block's calls are given a time-out of their own: megabytes, not one short answer.
    virtual InstrumentConnection::ReadCount readInto(std::span<char> buffer,
                                                     std::chrono::milliseconds timeout) = 0;
    // The count returned is of message bytes the device took; the 12-byte header that goes out
    // before them is left out of it.
    virtual InstrumentConnection::WriteCount writeCounted(std::string_view bytes,
                                                          std::chrono::milliseconds timeout) = 0;
    virtual ViStatus clear() = 0;
    // The byte comes back through the reference, the outcome as the return value; a caller should
    // look at the byte only after a success.
    virtual ViStatus readStatusByte(std::uint8_t& statusByte) = 0;
    virtual ViStatus assertTrigger() = 0;
    virtual ViStatus remote(RemoteRequest request) = 0;
    virtual InstrumentDescription describe() const = 0;
};

// Puts the backend's message layer on pipes whose libusb calls go to the fake. The members build
// on one another in the order they are declared: scope, interface, pipes, then messages, which
// take references or copies of what came before.
class LibusbRoad : public Road {
  public:
    // The null handle is never a real device's: m_scope has already pointed the road's bus calls
    // at the fake when the pipes are made.
    explicit LibusbRoad(FakeDevice& device)
        : m_scope(device), m_interface(fakeLibusbInterface(device)), m_pipes(nullptr, m_interface),
          m_messages(m_pipes, m_interface)
    {
        // What the backend's open does once the interface is claimed.
        const usbtmc::Deadline deadline(kTimeout);
        // Both requests share one deadline, so opening takes its time from a single kTimeout. The
        // tests plan their faults after opening, so these two control calls neither meet a planned
        // fault nor count towards its nth.
        m_messages.control().clear(deadline);
        // describe() later builds on the capabilities read here; without this request the trigger
        // and remote/local answers would have nothing from the device behind them.
        m_messages.control().readCapabilities(deadline);
    }
    ViStatus write(const std::string& text) override
    {
        return m_messages.write(text, true, kTimeout);
    }
    InstrumentConnection::ReadResult read(std::size_t count) override
    {
        return m_messages.read(count, kTimeout);
    }
    InstrumentConnection::ReadCount readInto(std::span<char> buffer,
                                             std::chrono::milliseconds timeout) override
    {
        return m_messages.readInto(buffer, timeout);
    }
    InstrumentConnection::WriteCount writeCounted(std::string_view bytes,
                                                  std::chrono::milliseconds timeout) override
    {
        return m_messages.writeCounted(bytes, true, timeout);
    }
    ViStatus clear() override { return m_messages.clear(kTimeout); }
    ViStatus readStatusByte(std::uint8_t& statusByte) override
    {
        return m_messages.readStatusByte(statusByte, kTimeout);
    }
    ViStatus assertTrigger() override { return m_messages.assertTrigger(kTimeout); }
    ViStatus remote(RemoteRequest request) override { return m_messages.remote(request, kTimeout); }
    InstrumentDescription describe() const override
    {
        // The two empty arguments leave out details this test has none of; the capabilities come
        // from the request made in the constructor, not from a new one.
        return usbtmc::describeInterface(m_interface, {}, {},
                                         m_messages.control().usb488Capabilities());
    }

  private:
    // First member, so it is built before anything can make a bus call and destroyed after the
    // pipes and messages that might still make one. Keep it first.
    LibusbRoadScope m_scope;
    usbtmc::LibusbInterface m_interface;
    usbtmc::LibusbPipes m_pipes;
    // Mutable because describe() is const and still has to go through control() to get at the
    // capabilities.
    mutable UsbtmcMessages m_messages;
};

// The node road whole, as the bus opens it: a file stands in for /dev/usbtmcN.
class NodeRoad : public Road {
  public:
    explicit NodeRoad(FakeDevice& device, bool asyncReads = true) : m_scope(device, asyncReads)
    {
        // /dev/null can be opened on the platform without a device or special rights and gives a
        // real descriptor, while the calls made on it are the fake's through m_scope. A null or
        // made-up path would fail before the road was reached.
        const ViStatus opened =
            usbtmc::NodeConnection::open(fakeInterface(device), "/dev/null", m_node);
        // A constructor cannot use gtest's ASSERT_ macros, which return from the function, hence
        // the EXPECT_ form here.
        EXPECT_EQ(opened, VI_SUCCESS);
    }
    ViStatus write(const std::string& text) override { return m_node->write(text, true, kTimeout); }
    InstrumentConnection::ReadResult read(std::size_t count) override
    {
        return m_node->read(count, kTimeout);
    }
    InstrumentConnection::ReadCount readInto(std::span<char> buffer,
                                             std::chrono::milliseconds timeout) override
    {
        return m_node->readInto(buffer, timeout);
    }
    InstrumentConnection::WriteCount writeCounted(std::string_view bytes,
                                                  std::chrono::milliseconds timeout) override
    {
        return m_node->writeCounted(bytes, true, timeout);
    }
    ViStatus clear() override { return m_node->clear(kTimeout); }
    ViStatus readStatusByte(std::uint8_t& statusByte) override
    {
        return m_node->readStatusByte(statusByte, kTimeout);
    }
    ViStatus assertTrigger() override { return m_node->assertTrigger(kTimeout); }
    ViStatus remote(RemoteRequest request) override { return m_node->remote(request, kTimeout); }
    InstrumentDescription describe() const override { return m_node->describe(); }

  private:
    // Declared before m_node so that the connection is closed while the bus calls still belong to
    // the fake.
    NodeRoadScope m_scope;
    std::unique_ptr<usbtmc::NodeConnection> m_node;
};

// One value of the test parameter: the name becomes the end of the test's name, and the function
// opens a road of that kind on a device the test owns. The device must outlive the road.
struct RoadKind {
    const char* name;
    std::function<std::unique_ptr<Road>(FakeDevice&)> open;
};

// Each TEST_P on this fixture runs once per RoadKind listed at the end of the file, and knows its
// road only through the Road interface, so one set of expectations serves them all.
class BothRoads : public testing::TestWithParam<RoadKind> {
  protected:
    std::unique_ptr<Road> open(FakeDevice& device) { return GetParam().open(device); }
};

// The arguments of FakeDevice::failCall kept as data, so that a table row can say what goes wrong
// and the test can plan it at the right moment.
struct FaultPlan {
    Call call;
    Fault fault;
    // Counted from the moment failCall is made, among calls of the same kind: 1 is the next one, 2
    // lets one through first.
    int nth = 1;
};

// One query and how its read must end. `count` limits the read, and `data` must match exactly, so
// a failing row with empty data also says that no part of an answer is handed over.
struct Row {
    const char* what;
    std::string command;
    std::size_t count;
    ViStatus status;
    std::string data;
    std::optional<FaultPlan> duringRead{}; // a bus failure planned once the command is sent
};

// The serial must be the one in fakeInterface.
std::string identity()
{
    return guestIdentity("FAKE-1");
}

// The text expected from ENDLESS?: the alphabet over and over. letters(28) is A to Z, then A and
// B; letters(200) ends in R, since 199 % 26 is 17.
std::string letters(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += static_cast<char>('A' + i % 26);
    }
    return text;
}

// The rows both roads must answer alike; after each, the next query must get its own answer.
const Row kRows[] = {
    {"the identity", "*IDN?", kRead, VI_SUCCESS, identity()},
    {"a multi-packet answer", "LONG? 1500", kRead, VI_SUCCESS, patternText(1500)},
    {"more than one driver buffer", "LONG? 9000", kRead, VI_SUCCESS, patternText(9000)},
    {"the header only in the first transfer", "SPLIT? 300", kRead, VI_SUCCESS, patternText(300)},
    {"an answer in several messages", "PIECES? 300", kRead, VI_SUCCESS, patternText(300)},
    {"an empty first transfer let pass", "EMPTYFIRST? late", kRead, VI_SUCCESS, "late\n"},
    {"a TransferSize larger than sent: no padding", "OVERSIZE? short", kRead, VI_SUCCESS,
     "short\n"},
    {"the wrong bTag refused", "BADTAG? stale", kRead, VI_ERROR_IO, ""},
    {"the wrong MsgID refused", "BADMSGID? stale", kRead, VI_ERROR_IO, ""},
    {"no answer", "HANG?", kRead, VI_ERROR_TMO, ""},
    {"a STALL on bulk-IN", "STALL? IN", kRead, VI_ERROR_IO, ""},
    {"no END: cut at the count", "ENDLESS?", 200, VI_SUCCESS_MAX_CNT, letters(200)},
    {"part of an answer", "LONG? 450", 200, VI_SUCCESS_MAX_CNT, patternText(450).substr(0, 200)},
    {"the request times out", "*IDN?", kRead, VI_ERROR_TMO, "",
     FaultPlan{Call::BulkOut, Fault::Timeout}},
    {"the answer times out", "*IDN?", kRead, VI_ERROR_TMO, "",
     FaultPlan{Call::BulkIn, Fault::Timeout}},
    {"the answer's endpoint halts", "*IDN?", kRead, VI_ERROR_IO, "",
     FaultPlan{Call::BulkIn, Fault::Stall}},
    {"a protocol error on bulk-IN", "*IDN?", kRead, VI_ERROR_IO, "",
     FaultPlan{Call::BulkIn, Fault::Protocol}},
    {"the request half sent", "*IDN?", kRead, VI_ERROR_IO, "",
     FaultPlan{Call::BulkOut, Fault::ShortTransfer}},
    {"the second message of an answer fails", "PIECES? 300", kRead, VI_ERROR_IO, "",
     FaultPlan{Call::BulkIn, Fault::Protocol, 2}},
};

// For each row: open, send the command, plan the failure if there is one, read and compare. A
// plain *IDN? then shows whether the road left the device in step, which matters most after the
// failing rows.
TEST_P(BothRoads, AnswersEveryRowAlike)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        // A new device for each row, so a late answer or a fault not yet met cannot reach the next
        // row.
        FakeDevice device;
        const std::unique_ptr<Road> road = open(device);
        ASSERT_EQ(road->write(row.command), VI_SUCCESS);
        if (row.duringRead) {
            // Planned after the command has gone out. A BulkOut fault therefore hits the request
            // the read itself sends for its answer, not the command, and "PIECES? 300" with nth 2
            // gets its first bulk-IN transfer before the second fails.
            device.failCall(row.duringRead->call, row.duringRead->fault, row.duringRead->nth);
        }
        const InstrumentConnection::ReadResult answer = road->read(row.count);
        // Names are compared instead of numbers so that a failure prints the status in words.
        EXPECT_EQ(statusName(answer.status), statusName(row.status));
        EXPECT_EQ(answer.data, row.data);
        if (answer.status == VI_SUCCESS_MAX_CNT) {
            // A read cut at its count leaves the rest waiting: "LONG? 450" read to 200 has 250
            // bytes to come, and ENDLESS? has no end at all. Without the clear, the next read
            // would go on with those bytes.
            road->clear();
        }
        // No clear comes before this in the failing rows: the road has to recover by itself,
        // within the failed read or at the start of this write.
        ASSERT_EQ(road->write("*IDN?"), VI_SUCCESS);
        const InstrumentConnection::ReadResult next = road->read(kRead);
        EXPECT_EQ(statusName(next.status), statusName(VI_SUCCESS));
        EXPECT_EQ(next.data, identity()) << "the next query got another's answer";
    }
}

// A block of several requests, as a waveform comes, read into the caller's own buffer.
TEST_P(BothRoads, ReadsABlockOfSeveralRequestsIntoTheCallersBuffer)
{
    // More than two megabytes, so the block does not fit the 1 MiB that other reads here ask for
    // at most.
    constexpr std::size_t kLength = 2'500'000;
    const std::string header = blockHeader(kLength);
    // The header, the data, then one newline that ends the message.
    const std::size_t total = header.size() + kLength + 1;
    // True when the first `count` bytes are the whole answer. The count, header and final newline
    // are checked first, so the long loop runs just for an answer of the right length, and it
    // stops at the first wrong byte.
    const auto exact = [&](const std::vector<char>& bytes, std::size_t count) {
        if (count != total || std::string(bytes.data(), header.size()) != header ||
            bytes[total - 1] != '\n') {
            return false;
        }
        for (std::size_t i = 0; i < kLength; ++i) {
            // The cast matters where char is signed: a data byte of 200 is held as -56 and would
            // never equal the unsigned value it is compared with.
            if (static_cast<std::uint8_t>(bytes[header.size() + i]) != blockByte(i)) {
                return false;
            }
        }
        return true;
    };
    FakeDevice device;
    const std::unique_ptr<Road> road = open(device);
    // One byte more than the answer needs. If the buffer were filled to its last byte, the read
    // could have ended by the count as well as by END, and VI_SUCCESS would prove less.
    std::vector<char> buffer(total + 1);

    ASSERT_EQ(road->write("BLOCK? " + std::to_string(kLength)), VI_SUCCESS);
    InstrumentConnection::ReadCount got = road->readInto(buffer, kBlockTimeout);
    EXPECT_EQ(statusName(got.status), statusName(VI_SUCCESS)) << "END, not the count, ended it";
    EXPECT_TRUE(exact(buffer, got.count)) << got.count << " bytes";

    // The count ends it first: the rest is the next read's, END on its last byte.
    std::fill(buffer.begin(), buffer.end(), '\0');
    ASSERT_EQ(road->write("BLOCK? " + std::to_string(kLength)), VI_SUCCESS);
    // Ten bytes short of the answer's end, so the buffer is full before END comes and the status
    // must be VI_SUCCESS_MAX_CNT.
    got = road->readInto(std::span(buffer).first(total - 10), kBlockTimeout);
    EXPECT_EQ(statusName(got.status), statusName(VI_SUCCESS_MAX_CNT));
    EXPECT_EQ(got.count, total - 10);
    const InstrumentConnection::ReadCount rest =
        road->readInto(std::span(buffer).subspan(got.count, 100), kBlockTimeout);
    EXPECT_EQ(statusName(rest.status), statusName(VI_SUCCESS));
    // The two reads joined must be the one block, total - 10 bytes and then the last 10, with
    // nothing lost or repeated at the cut.
    EXPECT_TRUE(exact(buffer, got.count + rest.count)) << rest.count << " bytes last";
}

// A large write that fails part-way says how much of it the device took.
TEST_P(BothRoads, AWriteThatFailsPartWayCountsWhatWentOut)
{
    constexpr std::size_t kMiB = 1 << 20;
    // 2.5 MiB, or 2,621,440 bytes. With the 12-byte header it goes out in three pieces: two of 1
    // MiB and a last one of half a MiB and 12 bytes. The failing second piece is thus neither the
    // first nor the last.
    const std::string message(5 * kMiB / 2, 'w');
    const struct {
        const char* what;
        Fault fault;
        ViStatus status;
        // In numbers: a first piece of 1,048,576 bytes carries 1,048,564 of the message. The
        // time-out case stops there; half of the second piece adds 524,288, which makes 1,572,852.
        std::size_t count; // one transfer in megabyte pieces: the first has the 12-byte header
    } cases[] = {
        {"the second piece times out", Fault::Timeout, VI_ERROR_TMO, kMiB - 12},
        {"the device takes half of the second", Fault::ShortTransfer, VI_ERROR_IO,
         (kMiB - 12) + kMiB / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice device;
        const std::unique_ptr<Road> road = open(device);
        // Planned after opening and before the write, so the 2 counts the pieces of this message:
        // the first goes through whole, the second fails.
        device.failCall(Call::BulkOut, c.fault, 2);
        const InstrumentConnection::WriteCount sent =
            road->writeCounted(message, kFailingBlockTimeout);
        EXPECT_EQ(statusName(sent.status), statusName(c.status));
        EXPECT_EQ(sent.count, c.count);
        // The device has part of a message that will not be finished. The road must have ended
        // that transfer, or these bytes would be taken as its continuation.
        ASSERT_EQ(road->write("*IDN?"), VI_SUCCESS);
        EXPECT_EQ(road->read(kRead).data, identity()) << "the next query after the failed write";
    }
    FakeDevice device;
    const std::unique_ptr<Road> road = open(device);
    // The same message on a new device with no fault: the count must then be the message's own
    // size, with no header in it.
    const InstrumentConnection::WriteCount whole = road->writeCounted(message, kBlockTimeout);
    EXPECT_EQ(statusName(whole.status), statusName(VI_SUCCESS));
    EXPECT_EQ(whole.count, message.size());
}

// Whichever call is under way when the device goes, it must say VI_ERROR_CONN_LOST, not a plain
// I/O error, and so must the call after it.
TEST_P(BothRoads, AnUnplugIsConnectionLostOnEveryCall)
{
    // The plan says which kind of bus call meets the unplug; the function makes the VISA-level
    // call that leads to it.
    struct UnplugCase {
        const char* what;
        FaultPlan plan;
        std::function<ViStatus(Road&)> call;
    };
    // "During the request" and "during a message" plan the same BulkOut fault: in the first it
    // meets the request a read sends for its answer, in the second the message of a write.
    const UnplugCase cases[] = {
        {"during the answer",
         {Call::BulkIn, Fault::Unplugged},
         [](Road& road) { return road.read(kRead).status; }},
        {"during the request",
         {Call::BulkOut, Fault::Unplugged},
         [](Road& road) { return road.read(kRead).status; }},
        {"during a message",
         {Call::BulkOut, Fault::Unplugged},
         [](Road& road) { return road.write("*IDN?"); }},
        {"during READ_STATUS_BYTE",
         {Call::Control, Fault::Unplugged},
         [](Road& road) {
             std::uint8_t statusByte = 0;
             return road.readStatusByte(statusByte);
         }},
        {"during a clear",
         {Call::Control, Fault::Unplugged},
         [](Road& road) { return road.clear(); }},
    };
    for (const UnplugCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice device;
        const std::unique_ptr<Road> road = open(device);
        // Sent before the fault is planned, so that a read has an answer to come and would succeed
        // but for the unplug.
        ASSERT_EQ(road->write("*IDN?"), VI_SUCCESS);
        device.failCall(c.plan.call, c.plan.fault);
        EXPECT_EQ(statusName(c.call(*road)), statusName(VI_ERROR_CONN_LOST));
        // No second fault is planned: the device stays away once it is unplugged.
        EXPECT_EQ(statusName(road->read(kRead).status), statusName(VI_ERROR_CONN_LOST))
            << "and on the next call";
    }
}

TEST_P(BothRoads, DescribesTheUsb488CapabilitiesAndMakesTheRequests)
{
    // The core refuses what the description leaves out; what it lets through reaches the device.
    struct CapabilityCase {
        const char* what;
        std::uint8_t capabilities;
        bool trigger;
        bool remoteLocal;
        bool ieee4882;
    };
    // The first argument of the fake is a set of bits: 0x01 is the trigger, 0x02 remote/local and
    // 0x04 USB488.2, so 0x06 is the last two together without a trigger.
    const CapabilityCase cases[] = {
        {"no trigger, no remote/local", 0x00, false, false, false},
        {"trigger only", 0x01, true, false, false},
        {"USB488.2 with remote/local", 0x06, false, true, true},
    };
    for (const CapabilityCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice device(c.capabilities);
        const std::unique_ptr<Road> road = open(device);
        const InstrumentDescription description = road->describe();
        EXPECT_TRUE(description.capabilities.statusByte);
        EXPECT_EQ(description.capabilities.trigger, c.trigger);
        EXPECT_EQ(description.capabilities.remoteLocal, c.remoteLocal);
        // An ASSERT because the pointer is followed a few lines on; an EXPECT would let the test
        // run into a null one.
        ASSERT_NE(description.attributes, nullptr);
        ViBoolean ieee4882 = VI_FALSE;
        EXPECT_EQ(description.attributes->read(VI_ATTR_4882_COMPLIANT, &ieee4882).status,
                  VI_SUCCESS);
        // The attribute is a ViBoolean, so it is turned into a bool before it is compared with the
        // table's.
        EXPECT_EQ(ieee4882 == VI_TRUE, c.ieee4882);
        // Asked for just where the description offers it, as the core would do. The remote request
        // below is made on each device on purpose, to see the refusal.
        if (c.trigger) {
            EXPECT_EQ(statusName(road->assertTrigger()), statusName(VI_SUCCESS));
            // The status alone would not show that the trigger reached the device; the device's
            // own count does, and also that it came once.
            EXPECT_EQ(device.triggers(), 1);
        }
        // A device stalls a request it does not take.
        EXPECT_EQ(statusName(road->remote(RemoteRequest::AssertRen)),
                  statusName(c.remoteLocal ? VI_SUCCESS : VI_ERROR_IO));
        // Starts at zero, so the 0x10 expected below can only have come from the device's answer.
        std::uint8_t statusByte = 0;
        EXPECT_EQ(statusName(road->readStatusByte(statusByte)), statusName(VI_SUCCESS));
        EXPECT_EQ(statusByte, 0x10);
    }
}

// Checks two things about a clear whose control request fails: the status it ends with, and that
// it ends in time even when the device gives no answer.
TEST_P(BothRoads, ControlRequestsEndByTheDeadline)
{
    struct ControlCase {
        const char* what;
        Fault fault;
        ViStatus status;
    };
    const ControlCase cases[] = {
        {"unanswered", Fault::Hang, VI_ERROR_TMO},
        {"stalled", Fault::Stall, VI_ERROR_IO},
        {"a protocol error", Fault::Protocol, VI_ERROR_IO},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice device;
        const std::unique_ptr<Road> road = open(device);
        // Planned after the road has opened, whose own control requests would otherwise use the
        // fault up; it now meets the first one the clear makes.
        device.failCall(Call::Control, c.fault);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(statusName(road->clear()), statusName(c.status));
        // At most 350 ms. A clear that waited for the hung request would take the hang's 500 ms
        // and fail here, even if its status were right.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kTimeout + kAllowance);
    }
}

// Only the first control request from here is made to hang. Three reads are timed, so both the
// read that starts the trouble and the ones that find it still going on are covered.
TEST_P(BothRoads, ATimeOutOnARequestTheDriverHoldsEndsTheNextCallsByTheirDeadlines)
{
    // The abort after a read's time-out goes unanswered: the driver keeps its request for
    // seconds, and each call meanwhile ends by its own deadline.
    FakeDevice device;
    const std::unique_ptr<Road> road = open(device);
    ASSERT_EQ(road->write("HANG?"), VI_SUCCESS);
    // HANG? gets no answer, so the read below runs out of time first, and the next control request
    // is the abort that follows it.
    device.failCall(Call::Control, Fault::Hang);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const auto started = std::chrono::steady_clock::now();
        // The status is left unchecked, since the point here is how long each call takes.
        road->read(kRead);
        EXPECT_LT(std::chrono::steady_clock::now() - started, kTimeout + kAllowance);
    }
}

// Follows the same trouble to its end: once the road works again, the first answer it gives must
// belong to the query just made and not to an older one.
TEST_P(BothRoads, AfterAnUnansweredAbortEveryAnswerIsItsQuerysOwn)
{
    FakeDevice device;
    const std::unique_ptr<Road> road = open(device);
    ASSERT_EQ(road->write("HANG?"), VI_SUCCESS);
    device.failCall(Call::Control, Fault::Hang); // the abort after the time-out
    EXPECT_EQ(statusName(road->read(kRead).status), statusName(VI_ERROR_TMO));
    // Longer than the fake's half-second hang, so a road has time to recover and a road that never
    // does ends the test instead of looping on.
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::string answer;
    while (answer.empty() && std::chrono::steady_clock::now() < until) {
        // While the earlier request is still held, a write may fail; it is then tried again. A
        // read follows only a write that went through, and one that comes back empty starts
        // another round.
        if (road->write("ECHO? mine") == VI_SUCCESS) {
            answer = road->read(kRead).data;
        }
    }
    // The loop ends at the first answer that is not empty, whatever it is, so a stale answer is
    // caught here and not skipped.
    EXPECT_EQ(answer, "mine\n");
}

// A session's calls, as the core makes them, and its close from another thread.
class Session {
  public:
    // Sessions are owned through std::unique_ptr<Session>, so deletion goes through this class.
    virtual ~Session() = default;
    // The time-out is the caller's here, unlike in Road, because these tests need calls that wait
    // forever or for many seconds.
    virtual ViStatus write(std::string_view text, std::chrono::milliseconds timeout) = 0;
    virtual InstrumentConnection::ReadResult read(std::chrono::milliseconds timeout) = 0;
    virtual ViStatus clear(std::chrono::milliseconds timeout) = 0;
    // Made from a second thread while a call of the same session is waiting, so an implementation
    // must not wait for that call first.
    virtual void close() = 0;
    // A terminated job's: the call under way (or the next) is cut, then calls run again.
    virtual bool cancelCall() = 0;
    // Must also do no harm when no cancel was made; one of the cases below calls it so.
    virtual void resumeCalls() = 0;
};

// Over libusb the sessions share one open device, each lending it its interrupt for a call.
class LibusbSessions {
  public:
    // Builds the same chain as LibusbRoad, but sends neither the clear nor the capabilities
    // request: the first bus traffic is a session's own.
    explicit LibusbSessions(FakeDevice& device)
        : m_scope(device), m_interface(fakeLibusbInterface(device)), m_pipes(nullptr, m_interface),
          m_messages(m_pipes, m_interface)
    {
    }
    // A session keeps a reference to this object and must be gone before it; the tests declare
    // `sessions` first for that reason.
    std::unique_ptr<Session> open() { return std::make_unique<Shared>(*this); }

  private:
    // Owns nothing but its interrupt; the pipes and messages are the shared ones.
    class Shared : public Session {
      public:
        explicit Shared(LibusbSessions& device) : m_device(device) {}
        ViStatus write(std::string_view text, std::chrono::milliseconds timeout) override
        {
            // Done before each call, not once at opening: the pipes are shared and hold one
            // interrupt at a time. Without it, a new session's call would still run under the
            // closed session's raised interrupt and be cut.
            m_device.m_pipes.setCallInterrupt(&m_interrupt);
            return m_device.m_messages.write(text, true, timeout);
        }
        InstrumentConnection::ReadResult read(std::chrono::milliseconds timeout) override
        {
            m_device.m_pipes.setCallInterrupt(&m_interrupt);
            return m_device.m_messages.read(kRead, timeout);
        }
        ViStatus clear(std::chrono::milliseconds timeout) override
        {
            m_device.m_pipes.setCallInterrupt(&m_interrupt);
            return m_device.m_messages.clear(timeout);
        }
        // Raises this session's own interrupt and leaves the shared device alone, so another
        // session, which lends its own, can go on.
        void close() override { m_interrupt.raise(); }
        // As LibusbSession's, over the interrupt it lends the shared device.
        bool cancelCall() override
        {
            // Stays raised until resumeCalls lowers it, so it also cuts a call that begins after
            // the cancel, not just one already waiting.
            m_interrupt.raiseUntilLowered();
            return true;
        }
        void resumeCalls() override { m_interrupt.lower(); }

      private:
        LibusbSessions& m_device;
        // One for each session: closing or cancelling one must not cut another's calls.
        usbtmc::CallInterrupt m_interrupt;
    };

    // First, for the same reason as in LibusbRoad: the pipes and messages must neither start nor
    // end outside it.
    LibusbRoadScope m_scope;
    usbtmc::LibusbInterface m_interface;
    usbtmc::LibusbPipes m_pipes;
    UsbtmcMessages m_messages;
};

// Through the node each session opens the node itself, with nothing shared but the device.
class NodeSessions {
  public:
    explicit NodeSessions(FakeDevice& device) : m_device(device), m_scope(device) {}
    // Each call makes a new connection, so a closed session and the next one share no state on the
    // host's side, just the fake device.
    std::unique_ptr<Session> open() { return std::make_unique<Own>(m_device); }

  private:
    // Needs no interrupt of its own to lend, as the connection has its own means to end a wait.
    class Own : public Session {
      public:
        explicit Own(FakeDevice& device)
        {
            EXPECT_EQ(usbtmc::NodeConnection::open(fakeInterface(device), "/dev/null", m_node),
                      VI_SUCCESS);
        }
        ViStatus write(std::string_view text, std::chrono::milliseconds timeout) override
        {
            return m_node->write(text, true, timeout);
        }
        InstrumentConnection::ReadResult read(std::chrono::milliseconds timeout) override
        {
            return m_node->read(kRead, timeout);
        }
        ViStatus clear(std::chrono::milliseconds timeout) override
        {
            return m_node->clear(timeout);
        }
        void close() override { m_node->interrupt(); }
        // Passes on the connection's answer, because a cut is not possible with each driver: one
        // whose reads block says false.
        bool cancelCall() override { return m_node->cancelCall(); }
        void resumeCalls() override { m_node->resumeCalls(); }

      private:
        std::unique_ptr<usbtmc::NodeConnection> m_node;
    };

    // Kept for open(), which needs the device to describe the interface for each new session.
    FakeDevice& m_device;
    NodeRoadScope m_scope;
};

// A session closed from another thread while its call waits on a device that never answers:
// the call ends at once with an error, and the next session's query on the same device gets
// its own answer.
enum class Waiting { Read, Write, Clear };

// Runs the cases whose kind of wait is listed in `cut`. Each makes one bus call silent, closes the
// session from a second thread while the call waits, and then lets a new session put a query to
// the same device.
template <typename Sessions> void closeWhileWaiting(std::initializer_list<Waiting> cut)
{
    struct Case {
        const char* what;
        const char* command;
        FaultPlan silent;
        Waiting waiting;
        bool raisedBeforeTheCall; // the close came just before the call reached the bus
    };
    const Case cases[] = {
        {"the answer", "*IDN?", {Call::BulkIn, Fault::Silent}, Waiting::Read, false},
        {"a later transfer of a long answer",
         "PIECES? 300",
         {Call::BulkIn, Fault::Silent, 2},
         Waiting::Read,
         false},
        {"the message going out", "*IDN?", {Call::BulkOut, Fault::Silent}, Waiting::Write, false},
        {"the answer, closed before it was asked for",
         "*IDN?",
         {Call::BulkIn, Fault::Silent},
         Waiting::Read,
         true},
        {"a clear the device leaves unanswered",
         "*IDN?",
         {Call::Control, Fault::Silent},
         Waiting::Clear,
         false},
    };
    for (const Case& c : cases) {
        // A road leaves out the kinds of call it cannot cut; running one with kWaitForever would
        // hang the test.
        if (std::find(cut.begin(), cut.end(), c.waiting) == cut.end()) {
            continue;
        }
        SCOPED_TRACE(c.what);
        FakeDevice device;
        Sessions sessions(device);
        const std::unique_ptr<Session> closed = sessions.open();
        // For a read or a clear the command goes out first and undisturbed. For Waiting::Write the
        // command is itself the call to be cut, so it is sent below.
        if (c.waiting != Waiting::Write) {
            ASSERT_EQ(closed->write(c.command, kTimeout), VI_SUCCESS);
        }
        device.failCall(c.silent.call, c.silent.fault, c.silent.nth);
        // The interrupt is then already raised when the read starts, and the read must notice it
        // instead of waiting for a new one. The closer thread raises it again 50 ms later, which
        // must do no harm.
        if (c.raisedBeforeTheCall) {
            closed->close();
        }
        // The 50 ms give the main thread time to get into its call, so that the close finds it
        // waiting on the bus.
        std::thread closer([&] {
            std::this_thread::sleep_for(50ms);
            closed->close();
        });
        const auto started = std::chrono::steady_clock::now();
        // With kWaitForever no time-out can end the call, so if it returns at all, it is the close
        // that ended it.
        const ViStatus status = c.waiting == Waiting::Write ? closed->write(c.command, kWaitForever)
                                : c.waiting == Waiting::Clear ? closed->clear(kWaitForever)
                                                              : closed->read(kWaitForever).status;
        const auto took = std::chrono::steady_clock::now() - started;
        // Joined before any ASSERT_ can leave the function: destroying a thread that is still
        // joinable ends the whole program.
        closer.join();
        // Just that it failed: which error a closed session's call gives is left open, unlike for
        // a cancelled call.
        EXPECT_TRUE(viFailed(status)) << statusName(status);
        // 300 ms from the start of the call: the 50 ms before the close, then the allowance for
        // the abort or clear that follows.
        EXPECT_LT(took, 50ms + kAllowance);

        // Opened while the closed session's object still exists, so nothing its destructor does
        // can be what frees the device.
        const std::unique_ptr<Session> next = sessions.open();
        ASSERT_EQ(statusName(next->write("ECHO? mine", kTimeout)), statusName(VI_SUCCESS));
        const InstrumentConnection::ReadResult answer = next->read(kTimeout);
        EXPECT_EQ(statusName(answer.status), statusName(VI_SUCCESS));
        // The first session's *IDN? or PIECES? answer, if it were still in the device, would turn
        // up here in place of this one.
        EXPECT_EQ(answer.data, "mine\n");
    }
}

TEST(UsbtmcLibusb, AClosedSessionsWaitEndsPromptlyAndLeavesTheDeviceToTheNextSession)
{
    closeWhileWaiting<LibusbSessions>({Waiting::Read, Waiting::Write, Waiting::Clear});
}

// Control requests through the node still wait in the driver until their time-out.
TEST(NodeConnection, AClosedSessionsWaitEndsPromptlyAndLeavesTheDeviceToTheNextSession)
{
    closeWhileWaiting<NodeSessions>({Waiting::Read, Waiting::Write});
}

// A terminated job's call on a device that never answers, cut from another thread once the call
// waits (or by a cancel made before it began): it ends as aborted, long before its time-out, and
// once resumed the same session's next query gets its own whole answer. A resume with no cancel
// changes nothing.
template <typename Sessions> void cancelOnTheSameSession()
{
    // When the cancel comes: once the call is known to wait, before it starts, or not at all.
    enum class Cancel { WhileWaiting, BeforeTheCall, Never };
    struct Case {
        const char* what;
        const char* command;
        // Empty in the case with no cancel, where the read must run to its normal end.
        std::optional<FaultPlan> silent;
        Waiting waiting;
        Cancel cancel;
        // A second fault, for the case where the read's request is taken late: the read waits in
        // silence, is cancelled, and the abort is the control request after which the device acts
        // on the held request. Its answer then comes when nobody waits for it.
        std::optional<FaultPlan> alsoPlanned{};
    };
    const Case cases[] = {
        {"the answer", "*IDN?", FaultPlan{Call::BulkIn, Fault::Silent}, Waiting::Read,
         Cancel::WhileWaiting},
        {"a later transfer of a long answer", "PIECES? 300",
         FaultPlan{Call::BulkIn, Fault::Silent, 2}, Waiting::Read, Cancel::WhileWaiting},
        {"the message going out", "*IDN?", FaultPlan{Call::BulkOut, Fault::Silent}, Waiting::Write,
         Cancel::WhileWaiting},
        {"the answer, cancelled before it was asked for", "*IDN?",
         FaultPlan{Call::BulkIn, Fault::Silent}, Waiting::Read, Cancel::BeforeTheCall},
        {"a read resumed with no cancel", "*IDN?", std::nullopt, Waiting::Read, Cancel::Never},
        // The abort then finds nothing in progress, and the request's answer comes after it.
        {"the answer, its request acted on only after the abort", "*IDN?",
         FaultPlan{Call::BulkIn, Fault::Silent}, Waiting::Read, Cancel::WhileWaiting,
         FaultPlan{Call::BulkOut, Fault::TakenLate}},
        // The request reached the device, which answers it, but its call was cut all the same.
        {"the request, taken by the device before its call was cut", "*IDN?",
         FaultPlan{Call::BulkOut, Fault::TakenUnsaid}, Waiting::Read, Cancel::WhileWaiting},
    };
    // Far beyond what a cut takes: a call that ends by it was not cut.
    constexpr std::chrono::milliseconds kLongTimeout{20'000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice device;
        Sessions sessions(device);
        const std::unique_ptr<Session> session = sessions.open();
        if (c.waiting != Waiting::Write) {
            ASSERT_EQ(session->write(c.command, kTimeout), VI_SUCCESS);
        }
        if (c.silent) {
            device.failCall(c.silent->call, c.silent->fault, c.silent->nth);
        }
        // The fake keeps its plans apart by kind of call, so this one does not shift the count of
        // the one above.
        if (c.alsoPlanned) {
            device.failCall(c.alsoPlanned->call, c.alsoPlanned->fault, c.alsoPlanned->nth);
        }
        // Made on this thread before the read, so the order is certain; the canceller thread then
        // has nothing to do.
        if (c.cancel == Cancel::BeforeTheCall) {
            ASSERT_TRUE(session->cancelCall());
        }
        // Waits for the fake to report the silent call instead of sleeping for a set time, so the
        // cancel cannot come too early on a slow machine.
        std::thread canceller([&] {
            if (c.cancel == Cancel::WhileWaiting) {
                device.awaitSilentCall();
                EXPECT_TRUE(session->cancelCall());
            }
        });
        // The status tells how the call ended: a cut gives VI_ERROR_ABORT, while a cancel that was
        // missed would run the 20 seconds out and give VI_ERROR_TMO.
        const ViStatus status = c.waiting == Waiting::Write
                                    ? session->write(c.command, kLongTimeout)
                                    : session->read(kLongTimeout).status;
        // Before resumeCalls: a resume that overtook the cancel would lower nothing, and the
        // cancel would then cut the query below.
        canceller.join();
        session->resumeCalls();
        EXPECT_EQ(statusName(status),
                  statusName(c.cancel == Cancel::Never ? VI_SUCCESS : VI_ERROR_ABORT));

        // A long answer on purpose: it needs more than one transfer, so leftovers of the cut call
        // would show as a wrong start, a wrong length or a missing end.
        ASSERT_EQ(statusName(session->write("LONG? 9000", kTimeout)), statusName(VI_SUCCESS));
        const InstrumentConnection::ReadResult answer = session->read(kTimeout);
        EXPECT_EQ(statusName(answer.status), statusName(VI_SUCCESS));
        EXPECT_EQ(answer.data.size(), 9000u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 9000 bytes;
        // the size is checked on its own above.
        EXPECT_TRUE(answer.data == patternText(9000)) << "not the query's own answer";
    }
}

TEST(UsbtmcLibusb, ACancelledCallEndsAbortedAndTheSessionsNextQueryGetsItsOwnAnswer)
{
    cancelOnTheSameSession<LibusbSessions>();
}

TEST(NodeConnection, ACancelledCallEndsAbortedAndTheSessionsNextQueryGetsItsOwnAnswer)
{
    cancelOnTheSameSession<NodeSessions>();
}

// A driver whose reads block cannot cut one: the call is left to its answer or time-out.
TEST(NodeConnection, ABlockingDriverSaysItCannotCutACall)
{
    FakeDevice device;
    // Declared before `node`, so the connection closes while the calls are still the fake's.
    const NodeRoadScope scope(device, false);
    std::unique_ptr<usbtmc::NodeConnection> node;
    ASSERT_EQ(usbtmc::NodeConnection::open(fakeInterface(device), "/dev/null", node), VI_SUCCESS);
    // False tells the caller that no cut will come, so it must not count on the call ending early.
    EXPECT_FALSE(node->cancelCall());
    node->resumeCalls();
    // The refused cancel must leave nothing raised behind it: an ordinary query still goes
    // through, on the same connection.
    ASSERT_EQ(node->write("ECHO? mine", true, kTimeout), VI_SUCCESS);
    EXPECT_EQ(node->read(kRead, kTimeout).data, "mine\n");
}

TEST(NodeConnection, OpeningANodeThatIsGoneIsResourceNotFound)
{
    FakeDevice device;
    const NodeRoadScope scope(device);
    std::unique_ptr<usbtmc::NodeConnection> node;
    // The path does not exist, so the open itself fails, before any request could reach the fake.
    EXPECT_EQ(
        statusName(usbtmc::NodeConnection::open(fakeInterface(device), "/dev/usbtmc-gone", node)),
        statusName(VI_ERROR_RSRC_NFOUND));
    // A failed open hands over no connection, so a caller can tell from the pointer as well as
    // from the status.
    EXPECT_EQ(node, nullptr);
}

// Each road says a failure in its own words, and each has one place that turns them into the
// status a user acts on: a missing permission is the udev rule's, a busy interface another
// program's, a missing node or device a new search's.
TEST(UsbtmcErrors, EachRoadsErrorsBecomeTheStatusAUserCanActOn)
{
    // The errors with a status of their own come first; a STALL (LIBUSB_ERROR_PIPE), an overflow,
    // an interrupted call and a plain I/O error all become VI_ERROR_IO.
    const struct {
        int error;
        ViStatus status;
    } libusbCases[] = {
        {LIBUSB_SUCCESS, VI_SUCCESS},
        {LIBUSB_ERROR_TIMEOUT, VI_ERROR_TMO},
        {LIBUSB_ERROR_ACCESS, VI_ERROR_NPERMISSION},
        {LIBUSB_ERROR_NO_DEVICE, VI_ERROR_CONN_LOST},
        {LIBUSB_ERROR_BUSY, VI_ERROR_RSRC_BUSY},
        {LIBUSB_ERROR_NOT_FOUND, VI_ERROR_RSRC_NFOUND},
        {LIBUSB_ERROR_NO_MEM, VI_ERROR_ALLOC},
        {LIBUSB_ERROR_NOT_SUPPORTED, VI_ERROR_NSUP_OPER},
        {LIBUSB_ERROR_PIPE, VI_ERROR_IO},
        {LIBUSB_ERROR_OVERFLOW, VI_ERROR_IO},
        {LIBUSB_ERROR_INTERRUPTED, VI_ERROR_IO},
        {LIBUSB_ERROR_IO, VI_ERROR_IO},
    };
    for (const auto& c : libusbCases) {
        SCOPED_TRACE(libusb_error_name(c.error));
        EXPECT_EQ(statusName(usbtmc::statusOfLibusb(c.error)), statusName(c.status));
    }
    // Several errno values share a status: EACCES and EPERM are both a missing permission, ENODEV
    // and ESHUTDOWN both a lost device.
    const struct {
        int error;
        ViStatus status;
    } errnoCases[] = {
        {ETIMEDOUT, VI_ERROR_TMO},       {EACCES, VI_ERROR_NPERMISSION},
        {EPERM, VI_ERROR_NPERMISSION},   {ENODEV, VI_ERROR_CONN_LOST},
        {ESHUTDOWN, VI_ERROR_CONN_LOST}, {ENOENT, VI_ERROR_RSRC_NFOUND},
        {ENOMEM, VI_ERROR_ALLOC},        {EPIPE, VI_ERROR_IO},
        {EOVERFLOW, VI_ERROR_IO},        {EPROTO, VI_ERROR_IO},
    };
    for (const auto& c : errnoCases) {
        // The node road takes two steps, errno to PipeResult and then to a status, and both are
        // tested here. The 3 is a sample count of bytes moved, which must come through unchanged.
        const usbtmc::PipeResult result = usbtmc::pipeResultOfErrno(c.error, 3);
        SCOPED_TRACE(result.cause);
        EXPECT_EQ(statusName(usbtmc::statusOf(result.error)), statusName(c.status));
        EXPECT_EQ(result.transferred, 3u) << "what moved before the failure still counts";
    }
}

// A bulk-OUT transfer the device took only part of is a failure on either road, whatever the
// road said of it.
TEST(UsbtmcErrors, ABulkOutTransferTakenInPartFails)
{
    // The call reported no error but moved 7 of 8 bytes: the result must turn into an Io failure,
    // with the 7 kept for the caller's count.
    const usbtmc::PipeResult part = usbtmc::failedIfShort({usbtmc::PipeError::None, 7, {}}, 8);
    EXPECT_EQ(part.error, usbtmc::PipeError::Io);
    EXPECT_EQ(part.transferred, 7u);
    EXPECT_EQ(part.cause, "short transfer");
    EXPECT_TRUE(usbtmc::failedIfShort({usbtmc::PipeError::None, 8, {}}, 8).ok());
    // Short as well, 2 of 8, but already a failure: replacing Stall with Io would hide that the
    // endpoint has halted.
    const usbtmc::PipeResult stalled =
        usbtmc::failedIfShort({usbtmc::PipeError::Stall, 2, "EPIPE"}, 8);
    EXPECT_EQ(stalled.error, usbtmc::PipeError::Stall) << "the road's own failure is kept";
    EXPECT_EQ(stalled.cause, "EPIPE");
}

// Runs the BothRoads tests three times: over libusb, over the node with asynchronous reads, and
// over the node with reads that block. A road added here is held to the same expectations with no
// change to the tests.
INSTANTIATE_TEST_SUITE_P(Usbtmc, BothRoads,
                         testing::Values(RoadKind{"libusb",
                                                  [](FakeDevice& device) -> std::unique_ptr<Road> {
                                                      return std::make_unique<LibusbRoad>(device);
                                                  }},
                                         RoadKind{"node",
                                                  [](FakeDevice& device) -> std::unique_ptr<Road> {
                                                      return std::make_unique<NodeRoad>(device);
                                                  }},
                                         // A driver without the asynchronous reads.
                                         RoadKind{"node_blocking",
                                                  [](FakeDevice& device) -> std::unique_ptr<Road> {
                                                      // The false is NodeRoad's asyncReads; the other node
                                                      // entry leaves it at its default, true.
                                                      return std::make_unique<NodeRoad>(device,
                                                                                        false);
                                                  }}),
                         [](const testing::TestParamInfo<RoadKind>& road) {
                             // gtest puts this at the end of the test's name, where letters,
                             // digits and underscores are allowed and each name must differ, so a
                             // new RoadKind needs a name that fits.
                             return std::string(road.param.name);
                         });

} // namespace
