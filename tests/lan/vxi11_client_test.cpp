// The VXI-11 client against a scripted server in this test's own network namespace: a device
// that answers as the protocol says, with switches that make it hostile.
#include "scripted_rpc_server.h"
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
using scripted_rpc::replyRecord;
using scripted_rpc::sendAll;
using scripted_rpc::u32At;

enum class Hostility {
    None,
    Garbage,         // bytes that are no record at all
    HugeRecord,      // a record mark saying 2^31 - 1 bytes
    StaleFirst,      // a reply to an earlier XID before the right one
    Fragmented,      // the right reply in three fragments
    ResetMidBlock,   // half the answer, then a reset
    Silent,          // takes the call, never answers
    LongerThanCount, // more data than the read asked for
};

struct Piece {
    std::string data;
    std::uint32_t flags;
};

// A VXI-11 device: portmapper on 111, core and abort channels on ports of their own.
class ScriptedDevice {
  public:
    explicit ScriptedDevice(std::uint32_t maxRecvSize = 1024) : m_maxRecvSize(maxRecvSize) {}

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Piece> writes;
    std::vector<std::uint32_t> readRequests, readFlags;
    std::vector<std::uint32_t> procedures;
    std::string answer;
    Hostility hostility = Hostility::None;
    std::uint32_t errorCode = 0; // answered to every call but create_link
    int aborts = 0;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> interruptChannel;
    std::string srqHandle;

    std::uint16_t corePort() const { return m_core.port(); }

  private:
    bool core(const Call& call, int fd)
    {
        std::unique_lock lock(mutex);
        procedures.push_back(call.procedure);
        changed.notify_all();
        const std::string& a = call.arguments;
        switch (call.procedure) {
        case 10: // create_link: link 0, our abort port, maxRecvSize
            return sendAll(fd, replyRecord(call.xid, be32(0) + be32(0) + be32(m_abort.port()) +
                                                         be32(m_maxRecvSize)));
        case 11: { // device_write
            const std::uint32_t length = u32At(a, 16);
            writes.push_back({a.substr(20, length), u32At(a, 12)});
            return sendAll(fd, replyRecord(call.xid, be32(errorCode) + be32(length)));
        }
        case 12:
            return read(call, fd);
        case 13: // device_readstb
            return sendAll(fd, replyRecord(call.xid, be32(errorCode) + be32(0x50)));
        case 25: // create_intr_chan
            interruptChannel = {u32At(a, 0), static_cast<std::uint16_t>(u32At(a, 4))};
            break;
        case 20: // device_enable_srq
            srqHandle = a.substr(12, u32At(a, 8));
            break;
        default:
            break;
        }
        return sendAll(fd, replyRecord(call.xid, be32(errorCode)));
    }

    bool read(const Call& call, int fd)
    {
        const std::uint32_t request = u32At(call.arguments, 4);
        const std::uint32_t flags = u32At(call.arguments, 16);
        const char termChar = static_cast<char>(u32At(call.arguments, 20));
        readRequests.push_back(request);
        readFlags.push_back(flags);
        if (errorCode != 0) {
            return sendAll(fd, replyRecord(call.xid, be32(errorCode) + be32(0) + be32(0)));
        }
        std::size_t take = std::min<std::size_t>(request, answer.size());
        std::uint32_t reason = 0;
        const std::size_t termAt = (flags & 0x80) != 0 ? answer.find(termChar) : std::string::npos;
        if (termAt != std::string::npos && termAt < take) {
            take = termAt + 1;
            reason = 2;
        } else if (take == answer.size()) {
            reason = 4 | (take == request ? 1 : 0); // END, and the count when it ends there
        } else {
            reason = 1;
        }
        std::string data = answer.substr(0, take);
        answer.erase(0, take);
        if (hostility == Hostility::LongerThanCount) {
            data += "and more";
        }
        const auto padded = data + std::string((4 - data.size() % 4) % 4, '\0');
        const std::string results =
            be32(0) + be32(reason) + be32(static_cast<std::uint32_t>(data.size())) + padded;
        switch (hostility) {
        case Hostility::Garbage:
            return sendAll(fd, std::string(64, '\x5a'));
        case Hostility::HugeRecord:
            return sendAll(fd, be32(0xFFFFFFFFu) + be32(call.xid) + be32(1));
        case Hostility::StaleFirst:
            return sendAll(fd, replyRecord(call.xid - 1, be32(0) + be32(4) + be32(4) + "old!") +
                                   replyRecord(call.xid, results));
        case Hostility::Fragmented: {
            const std::string whole = replyRecord(call.xid, results).substr(4);
            const std::size_t third = whole.size() / 3;
            return sendAll(
                fd, be32(static_cast<std::uint32_t>(third)) + whole.substr(0, third) +
                        be32(static_cast<std::uint32_t>(third)) + whole.substr(third, third) +
                        be32(0x80000000u | static_cast<std::uint32_t>(whole.size() - 2 * third)) +
                        whole.substr(2 * third));
        }
        case Hostility::ResetMidBlock: {
            const std::string whole = replyRecord(call.xid, results);
            sendAll(fd, whole.substr(0, whole.size() / 2));
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return false;
        }
        case Hostility::Silent:
            m_pendingRead = {fd, call.xid};
            return true;
        case Hostility::None:
        case Hostility::LongerThanCount:
            break;
        }
        return sendAll(fd, replyRecord(call.xid, results));
    }

    bool abort(const Call& call, int fd)
    {
        const std::lock_guard lock(mutex);
        ++aborts;
        if (m_pendingRead) {
            sendAll(m_pendingRead->first,
                    replyRecord(m_pendingRead->second, be32(23) + be32(0) + be32(0)));
            m_pendingRead.reset();
        }
        changed.notify_all();
        return sendAll(fd, replyRecord(call.xid, be32(0)));
    }

    bool portmapper(const Call& call, int fd)
    {
        const bool core = u32At(call.arguments, 0) == 0x0607AF;
        return sendAll(fd, replyRecord(call.xid, be32(core ? m_core.port() : 0)));
    }

    std::uint32_t m_maxRecvSize;
    std::optional<std::pair<int, std::uint32_t>> m_pendingRead;
    scripted_rpc::Server m_abort{0, [this](const Call& c, int fd) { return abort(c, fd); }};
    scripted_rpc::Server m_core{0, [this](const Call& c, int fd) { return core(c, fd); }};
    scripted_rpc::Server m_portmapper{111,
                                      [this](const Call& c, int fd) { return portmapper(c, fd); }};
};

std::unique_ptr<InstrumentConnection> openDevice(ViStatus expected = VI_SUCCESS)
{
    OpenedConnection opened =
        tcpip::openVxi11(parseResourceName("TCPIP0::127.0.0.1::inst0::INSTR"), 2000ms);
    EXPECT_EQ(opened.status, expected);
    return std::move(opened.connection);
}

TEST(Vxi11Client, WritesGoInMaxRecvSizePiecesWithEndOnTheLastOnly)
{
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
        const std::lock_guard lock(device.mutex);
        ASSERT_EQ(device.writes.size(), c.pieces.size());
        std::string joined;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(device.writes[i].data.size(), c.pieces[i]);
            const bool last = i + 1 == c.pieces.size();
            EXPECT_EQ((device.writes[i].flags & 0x08) != 0, last && c.end) << "piece " << i;
            joined += device.writes[i].data;
        }
        EXPECT_EQ(joined, message);
    }
}

TEST(Vxi11Client, ReadsAskForTheWholeCountAndTellWhyTheyEnded)
{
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
    session.reset();
    const std::lock_guard lock(device.mutex);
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
        const auto result = session->read(100, 10'000ms);
        EXPECT_EQ(result.status, VI_ERROR_ABORT);
    });
    {
        std::unique_lock lock(device.mutex);
        ASSERT_TRUE(
            device.changed.wait_for(lock, 5s, [&] { return !device.readRequests.empty(); }));
    }
    EXPECT_TRUE(session->cancelCall());
    reader.join();
    session->resumeCalls();
    {
        const std::lock_guard lock(device.mutex);
        EXPECT_EQ(device.aborts, 1);
        device.hostility = Hostility::None;
        device.answer = "after\n";
    }
    const auto after = session->read(100, 1000ms);
    EXPECT_EQ(after.status, VI_SUCCESS);
    EXPECT_EQ(after.data, "after\n") << "the aborted call's late reply is dropped";
}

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
    const std::string padded = handle + std::string((4 - handle.size() % 4) % 4, '\0');
    const std::string body = be32(xid) + be32(0) + be32(2) + be32(0x0607B1) + be32(1) + be32(30) +
                             be32(0) + be32(0) + be32(0) + be32(0) +
                             be32(static_cast<std::uint32_t>(handle.size())) + padded;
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
    ASSERT_TRUE(scripted_rpc::sendTo(port, interruptCall(handle + "x", 2)));
    ASSERT_TRUE(scripted_rpc::sendTo(port, whole));
    {
        std::unique_lock lock(sink.mutex);
        EXPECT_TRUE(sink.told.wait_for(lock, 5s, [&] { return sink.requests > 0; }));
    }
    EXPECT_EQ(session->watchServiceRequests(nullptr), VI_SUCCESS);
    const std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.requests, 1);
}

TEST(Vxi11Client, NoServerIsNotFound)
{
    auto none = openDevice(VI_ERROR_RSRC_NFOUND);
    EXPECT_FALSE(none);
}

} // namespace
