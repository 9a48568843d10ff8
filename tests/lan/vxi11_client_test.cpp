// The VXI-11 client against a scripted server in this test's own network namespace: a device
// that answers as the protocol says, with switches that make it hostile.
#include "scripted_vxi11_device.h"
#include "vxi11_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using scripted_rpc::be32;
using scripted_rpc::Call;
using scripted_rpc::Hostility;
using scripted_rpc::replyRecord;
using scripted_rpc::ScriptedDevice;
using scripted_rpc::sendAll;
using scripted_rpc::u32At;

// Checks the status with EXPECT because ASSERT cannot be used in a function that returns a value.
// The pointer is null when the open fails, so callers that go on to use it assert it first.
std::unique_ptr<InstrumentConnection> openDevice(ViStatus expected = VI_SUCCESS)
{
    OpenedConnection opened =
        tcpip::openVxi11(parseResourceName("TCPIP0::127.0.0.1::inst0::INSTR"), 2000ms);
    EXPECT_EQ(opened.status, expected);
    return std::move(opened.connection);
}

TEST(Vxi11Client, WritesGoInMaxRecvSizePiecesWithEndOnTheLastOnly)
{
    // A message of 3000 bytes splits into 1024 + 1024 + 952, or into four of 700 and one of 200.
    // The second case differs from the first only in asking for no END, so its pieces are the same
    // and none may carry the flag.
    const struct {
        std::uint32_t maxRecvSize;
        bool end;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {1024, true, {1024, 1024, 952}},
        {1024, false, {1024, 1024, 952}},
        {0, true, {1024, 1024, 952}}, // no size given: the least a server takes
        {0xFFFFFFFF, true, {3000}},   // no limit: one call
        {4096, true, {3000}},
        {700, true, {700, 700, 700, 700, 200}}, // below the least a server must take: its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxRecvSize);
        ScriptedDevice device(c.maxRecvSize);
        auto session = openDevice();
        ASSERT_TRUE(session);
        const std::string message(3000, 'w');
        const auto written = session->writeCounted(message, c.end, 1000ms);
        EXPECT_EQ(written.status, VI_SUCCESS);
        EXPECT_EQ(written.count, message.size());
        // Declared after the session, the lock is released before the session's destructor closes
        // the link, which the device must still be able to serve.
        const std::lock_guard lock(device.mutex);
        ASSERT_EQ(device.writes.size(), c.pieces.size());
        std::string joined;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(device.writes[i].data.size(), c.pieces[i]);
            const bool last = i + 1 == c.pieces.size();
            // Bit 0x08 is END. With three pieces and end set, only piece 2 may have it; an earlier
            // one would tell the device that the message is complete too soon.
            EXPECT_EQ((device.writes[i].flags & 0x08) != 0, last && c.end) << "piece " << i;
            joined += device.writes[i].data;
        }
        // Sizes alone would not show a piece sent twice or out of order; the joined data does. As
        // the message is one repeated letter, it checks the total length above all.
        EXPECT_EQ(joined, message);
    }
}

TEST(Vxi11Client, ReadsAskForTheWholeCountAndTellWhyTheyEnded)
{
    // The second and third cases differ only in what follows byte 5: when END comes with it the
    // status is VI_SUCCESS, and when two more bytes are waiting it is VI_SUCCESS_MAX_CNT.
    const struct {
        const char* name;
        std::string answer;
        std::size_t count;
        bool termCharEnabled;
        ViStatus status;
        std::string data;
    } cases[] = {
        {"END before the count", "BENCH,1\n", 100, false, VI_SUCCESS, "BENCH,1\n"},
        {"END exactly at the count", "12345", 5, false, VI_SUCCESS, "12345"},
        {"the count first", "1234567", 5, false, VI_SUCCESS_MAX_CNT, "12345"},
        {"term char, enabled", "ab\ncd", 100, true, VI_SUCCESS_TERM_CHAR, "ab\n"},
        {"term char, not enabled", "ab\ncd", 100, false, VI_SUCCESS, "ab\ncd"},
        {"beyond maxRecvSize", std::string(100000, 'b'), 100000, false, VI_SUCCESS,
         std::string(100000, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        device.answer = c.answer;
        auto session = openDevice();
        ASSERT_TRUE(session);
        // The term char is passed in every case and only the switch varies, so "ab\ncd" must come
        // whole when it is off, and the request must then lack flag 0x80.
        session->setReadTermination({'\n', c.termCharEnabled});
        const auto result = session->read(c.count, 1000ms);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.data, c.data);
        std::vector<char> buffer(c.count);
        const std::lock_guard lock(device.mutex);
        ASSERT_FALSE(device.readRequests.empty());
        EXPECT_EQ(device.readRequests[0], c.count) << "never clamped to maxRecvSize";
        EXPECT_EQ((device.readFlags[0] & 0x80) != 0, c.termCharEnabled);
    }
}

TEST(Vxi11Client, ReadIntoTheCallersMemoryAndTheOtherProcedures)
{
    ScriptedDevice device;
    // Shorter than the 300000-byte buffer, so the read has to end by END with a count of 200000,
    // not by filling the buffer.
    device.answer = std::string(200000, 'x');
    auto session = openDevice();
    ASSERT_TRUE(session);
    std::vector<char> buffer(300000);
    const auto counted = session->readInto(buffer, 1000ms);
    EXPECT_EQ(counted.status, VI_SUCCESS);
    EXPECT_EQ(counted.count, 200000u);
    std::uint8_t statusByte = 0;
    EXPECT_EQ(session->readStatusByte(statusByte, 1000ms), VI_SUCCESS);
    EXPECT_EQ(statusByte, 0x50);
    EXPECT_EQ(session->clear(1000ms), VI_SUCCESS);
    EXPECT_EQ(session->assertTrigger(1000ms), VI_SUCCESS);
    EXPECT_EQ(session->remote(RemoteRequest::AssertRen, 1000ms), VI_SUCCESS);
    EXPECT_EQ(session->remote(RemoteRequest::GoToLocal, 1000ms), VI_SUCCESS);
    EXPECT_EQ(session->lockDevice(VI_EXCLUSIVE_LOCK, {}, 1000ms), VI_SUCCESS);
    EXPECT_EQ(session->lockDevice(VI_SHARED_LOCK, "key", 1000ms), VI_SUCCESS);
    session->unlockDevice(VI_EXCLUSIVE_LOCK);
    // Closes the link before the device's record is examined, so that the final 23 is in the list,
    // and before the mutex is taken, so that the device can still record it.
    session.reset();
    const std::lock_guard lock(device.mutex);
    // The numbers follow the calls above: 10 opens the link, 12 reads, 13 is the status byte, 15
    // the clear, 14 the trigger, 16 and 17 remote and local, 18 and 19 lock and unlock, 23 the
    // close. The single 12 also shows that the 200000 bytes took one call.
    EXPECT_EQ(device.procedures,
              (std::vector<std::uint32_t>{10, 12, 13, 15, 14, 16, 17, 18, 19, 23}))
        << "the shared lock needs no call; the close destroys the link";
}

TEST(Vxi11Client, DeviceErrorsBecomeTheirStatuses)
{
    const struct {
        std::uint32_t error;
        ViStatus status;
    } cases[] = {{4, VI_ERROR_CONN_LOST}, {11, VI_ERROR_RSRC_LOCKED}, {12, VI_ERROR_SESN_NLOCKED},
                 {15, VI_ERROR_TMO},      {17, VI_ERROR_IO},          {23, VI_ERROR_ABORT},
                 {8, VI_ERROR_NSUP_OPER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ScriptedDevice device;
        auto session = openDevice();
        ASSERT_TRUE(session);
        // Set only after the open, which has to succeed first. The same code must then give the
        // same status from a write, a read and a lock.
        device.errorCode = c.error;
        EXPECT_EQ(session->write("x", true, 1000ms), c.status);
        EXPECT_EQ(session->read(10, 1000ms).status, c.status);
        EXPECT_EQ(session->lockDevice(VI_EXCLUSIVE_LOCK, {}, 1000ms), c.status);
    }
}

TEST(Vxi11Client, HostileServersEndWithAClearStatusWithinTheTimeOut)
{
    const struct {
        const char* name;
        Hostility hostility;
        ViStatus status;
        std::string data;
    } cases[] = {
        {"garbage", Hostility::Garbage, VI_ERROR_IO, ""},
        {"a record of 2^31 bytes", Hostility::HugeRecord, VI_ERROR_IO, ""},
        {"a stale reply first", Hostility::StaleFirst, VI_SUCCESS, "answer\n"},
        {"fragments", Hostility::Fragmented, VI_SUCCESS, "answer\n"},
        {"reset mid-block", Hostility::ResetMidBlock, VI_ERROR_CONN_LOST, ""},
        {"never answers", Hostility::Silent, VI_ERROR_TMO, ""},
        {"more than the count", Hostility::LongerThanCount, VI_ERROR_IO, ""},
    };
    // The silent server uses up all of this. The check below allows 250 ms more, so every case
    // must be over within 550 ms.
    constexpr auto kTimeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        device.answer = "answer\n";
        device.hostility = c.hostility;
        auto session = openDevice();
        ASSERT_TRUE(session);
        const auto start = std::chrono::steady_clock::now();
        const auto result =
            session->read(c.hostility == Hostility::LongerThanCount ? 7 : 100, kTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout + 250ms);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.data, c.data);
        // The failed session is closed before the device is made to behave, so the next open
        // starts with a new link.
        session.reset();
        // The next session on a good server works.
        device.hostility = Hostility::None;
        device.answer = "next\n";
        auto next = openDevice();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->read(100, 1000ms).data, "next\n");
    }
}

TEST(Vxi11Client, TerminateAbortsTheCallAndTheLinkGoesOn)
{
    ScriptedDevice device;
    device.hostility = Hostility::Silent;
    auto session = openDevice();
    ASSERT_TRUE(session);
    std::thread reader([&] {
        // Ten seconds is longer than the 5 s the test waits for the request, so the read cannot
        // time out before it is cancelled.
        const auto result = session->read(100, 10'000ms);
        EXPECT_EQ(result.status, VI_ERROR_ABORT);
    });
    {
        std::unique_lock lock(device.mutex);
        ASSERT_TRUE(
            device.changed.wait_for(lock, 5s, [&] { return !device.readRequests.empty(); }));
    }
    EXPECT_TRUE(session->cancelCall());
    // The reader must have returned before calls are resumed, so that the cancellation is lifted
    // only after it has ended the read.
    reader.join();
    session->resumeCalls();
    {
        // The cut read ends at once; its device_abort may still be on the way to the server.
        std::unique_lock lock(device.mutex);
        EXPECT_TRUE(device.changed.wait_for(lock, 5s, [&] { return device.aborts > 0; }));
        EXPECT_EQ(device.aborts, 1);
        // Changed under the device's mutex and only after the abort has arrived, so the cut read
        // cannot be given the "after" answer.
        device.hostility = Hostility::None;
        device.answer = "after\n";
    }
    const auto after = session->read(100, 1000ms);
    EXPECT_EQ(after.status, VI_SUCCESS);
    EXPECT_EQ(after.data, "after\n") << "the aborted call's late reply is dropped";
}

// The count is guarded by a mutex because the call may come from a thread other than the test's,
// which waits on the condition variable.
class CountingSink final : public ServiceRequestSink {
  public:
    void serviceRequested() override
    {
        const std::lock_guard lock(mutex);
        ++requests;
        told.notify_all();
    }
    std::mutex mutex;
    std::condition_variable told;
    int requests = 0;
};

std::string interruptCall(const std::string& handle, std::uint32_t xid)
{
    // Pads to a multiple of four: a 5-byte handle gets 3 zeros, and the outer % 4 makes an 8-byte
    // one get 0 instead of 4. The length field still carries the unpadded size.
    const std::string padded = handle + std::string((4 - handle.size() % 4) % 4, '\0');
    // An RPC call header: xid, CALL, RPC version 2, program, version 1, procedure 30, then an
    // empty credential and an empty verifier of two words each.
    const std::string body = be32(xid) + be32(0) + be32(2) + be32(0x0607B1) + be32(1) + be32(30) +
                             be32(0) + be32(0) + be32(0) + be32(0) +
                             be32(static_cast<std::uint32_t>(handle.size())) + padded;
    // The top bit marks the last fragment and the rest is the length. An 8-byte handle gives 11
    // words and 8 bytes, 52 in all, so the mark is 0x80000034.
    return be32(0x80000000u | static_cast<std::uint32_t>(body.size())) + body;
}

TEST(Vxi11Client, ServiceRequestsComeOverTheInterruptChannel)
{
    ScriptedDevice device;
    auto session = openDevice();
    ASSERT_TRUE(session);
    CountingSink sink;
    ASSERT_EQ(session->watchServiceRequests(&sink), VI_SUCCESS);
    std::uint16_t port = 0;
    std::string handle;
    {
        const std::lock_guard lock(device.mutex);
        ASSERT_TRUE(device.interruptChannel);
        EXPECT_EQ(device.interruptChannel->first, 0x7F000001u) << "the core link's own address";
        port = device.interruptChannel->second;
        handle = device.srqHandle;
    }
    ASSERT_FALSE(handle.empty());
    const std::string whole = interruptCall(handle, 1);
    // A truncated call, another link's handle and a whole one: only the last is a request.
    ASSERT_TRUE(scripted_rpc::sendTo(port, whole.substr(0, whole.size() - 3)));
    // Well formed in every respect except the handle, so only a comparison of handles can reject
    // it.
    ASSERT_TRUE(scripted_rpc::sendTo(port, interruptCall(handle + "x", 2)));
    ASSERT_TRUE(scripted_rpc::sendTo(port, whole));
    {
        std::unique_lock lock(sink.mutex);
        EXPECT_TRUE(sink.told.wait_for(lock, 5s, [&] { return sink.requests > 0; }));
    }
    // Stops the deliveries before the count is read and before the sink, declared after the
    // session, is destroyed ahead of it. The sink's mutex is taken only afterwards, since a
    // delivery under way would need it.
    EXPECT_EQ(session->watchServiceRequests(nullptr), VI_SUCCESS);
    const std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.requests, 1);
}

TEST(Vxi11Client, NoServerIsNotFound)
{
    // No ScriptedDevice exists in this test, so nothing answers on the loopback address and the
    // open must hand back no connection.
    auto none = openDevice(VI_ERROR_RSRC_NFOUND);
    EXPECT_FALSE(none);
}

} // namespace
