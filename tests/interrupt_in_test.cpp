// The libusb road's one reader of the interrupt-IN endpoint, behind a scripted endpoint: service
// requests reach every watching session and never a status byte read, the status byte never
// reaches the watcher, at most one transfer is ever in flight, and a stop or a session's
// interrupt ends a wait at once. Also run under ThreadSanitizer.
#include "call_interrupt.h"
#include "interrupt_in_reader.h"
#include "libusb_calls.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using usbtmc::CallInterrupt;
using usbtmc::Deadline;
using usbtmc::InterruptInReader;
using usbtmc::PipeError;

// Far longer than any step here takes; reached only when something is broken.
constexpr auto kLong = 5s;

// The device side of the endpoint: the packets it has for the host, and who reads them.
struct Endpoint {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> packets;
    int inFlight = 0;
    int mostInFlight = 0;
    int awaitsInFlight = 0; // transfers with a time-out: an await's, not the watcher's

    void send(std::vector<std::uint8_t> packet)
    {
        const std::lock_guard<std::mutex> held(mutex);
        packets.push_back(std::move(packet));
        changed.notify_all();
    }
    // Until the host has taken every packet and waits for the next: whoever read the last
    // one has dealt with it.
    bool awaitTaken()
    {
        std::unique_lock<std::mutex> held(mutex);
        return changed.wait_for(held, kLong, [&] { return packets.empty() && inFlight > 0; });
    }
    // Until a transfer is waiting on the endpoint (or none is, for `waiting` false).
    bool awaitInFlight(bool waiting)
    {
        std::unique_lock<std::mutex> held(mutex);
        return changed.wait_for(held, kLong, [&] { return (inFlight > 0) == waiting; });
    }
    // Until the one transfer waiting is the watcher's (for ever) or an await's (timed).
    bool awaitReader(bool byAwait)
    {
        std::unique_lock<std::mutex> held(mutex);
        return changed.wait_for(held, kLong,
                                [&] { return inFlight == 1 && (awaitsInFlight == 1) == byAwait; });
    }
};

Endpoint* g_endpoint = nullptr;

int scriptedTransfer(libusb_device_handle*, libusb_context*, unsigned char, unsigned char* data,
                     int length, int* transferred, unsigned int timeoutMs, CallInterrupt* interrupt)
{
    Endpoint& endpoint = *g_endpoint;
    bool interrupted = false;
    const CallInterrupt::Watch watch(interrupt, [&] {
        const std::lock_guard<std::mutex> held(endpoint.mutex);
        interrupted = true;
        endpoint.changed.notify_all();
    });
    std::unique_lock<std::mutex> held(endpoint.mutex);
    ++endpoint.inFlight;
    endpoint.awaitsInFlight += timeoutMs != 0 ? 1 : 0;
    endpoint.mostInFlight = std::max(endpoint.mostInFlight, endpoint.inFlight);
    endpoint.changed.notify_all();
    const auto ready = [&] { return interrupted || !endpoint.packets.empty(); };
    if (timeoutMs == 0) {
        endpoint.changed.wait(held, ready);
    } else {
        endpoint.changed.wait_for(held, std::chrono::milliseconds{timeoutMs}, ready);
    }
    --endpoint.inFlight;
    endpoint.awaitsInFlight -= timeoutMs != 0 ? 1 : 0;
    endpoint.changed.notify_all();
    *transferred = 0;
    if (interrupted) {
        return LIBUSB_ERROR_INTERRUPTED;
    }
    if (endpoint.packets.empty()) {
        return LIBUSB_ERROR_TIMEOUT;
    }
    const std::vector<std::uint8_t> packet = std::move(endpoint.packets.front());
    endpoint.packets.pop_front();
    const std::size_t count = std::min(packet.size(), static_cast<std::size_t>(length));
    std::copy_n(packet.begin(), count, data);
    *transferred = static_cast<int>(count);
    return LIBUSB_SUCCESS;
}

class Sink final : public ServiceRequestSink {
  public:
    void serviceRequested() override
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    bool awaitCount(int count)
    {
        std::unique_lock<std::mutex> held(m_mutex);
        return m_changed.wait_for(held, kLong, [&] { return m_count >= count; });
    }
    int count()
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        return m_count;
    }

    void waitHere(ServiceRequestWait* wait) override
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_wait = wait;
    }
    ServiceRequestWait* offeredWait()
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        return m_wait;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    ServiceRequestWait* m_wait = nullptr;
};

class InterruptReader : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_saved = usbtmc::libusbCalls();
        usbtmc::libusbCalls().interruptTransfer = scriptedTransfer;
        g_endpoint = &m_endpoint;
    }
    void TearDown() override
    {
        usbtmc::libusbCalls() = m_saved;
        g_endpoint = nullptr;
    }

    Endpoint m_endpoint;
    InterruptInReader m_reader{nullptr, nullptr, 0x81, 2};

  private:
    usbtmc::LibusbCalls m_saved{};
};

const std::vector<std::uint8_t> kRequest{0x81, 0x50}; // RQS | MAV
const std::vector<std::uint8_t> kStatusAnswer{0x80 | 5, 0x10};

TEST_F(InterruptReader, EveryWatchingSessionHearsOfARequestAndThePollTakesItsByte)
{
    Sink first;
    Sink second;
    m_reader.watch(&first);
    m_reader.watch(&second);
    ASSERT_TRUE(m_endpoint.awaitInFlight(true));
    m_endpoint.send(kRequest);
    EXPECT_TRUE(first.awaitCount(1));
    EXPECT_TRUE(second.awaitCount(1));
    EXPECT_EQ(m_reader.takeRequestStatus(), std::optional<std::uint8_t>(0x50));
    EXPECT_EQ(m_reader.takeRequestStatus(), std::nullopt) << "the poll ended the request";

    m_reader.unwatch(&first);
    m_endpoint.send(kRequest);
    EXPECT_TRUE(second.awaitCount(2));
    EXPECT_EQ(first.count(), 1) << "an unwatched session hears no more";
    m_reader.unwatch(&second);
    EXPECT_TRUE(m_endpoint.awaitInFlight(false)) << "the last unwatch leaves no transfer behind";
    EXPECT_EQ(m_endpoint.mostInFlight, 1);
}

TEST_F(InterruptReader, AStatusByteReadAndTheWatcherEachGetTheirOwnPackets)
{
    struct Case {
        const char* name;
        bool watching;
    };
    for (const Case& c : {Case{"while a session watches", true}, Case{"with no watcher", false}}) {
        SCOPED_TRACE(c.name);
        Sink sink;
        if (c.watching) {
            m_reader.watch(&sink);
            ASSERT_TRUE(m_endpoint.awaitInFlight(true));
        }
        // A request comes before the answer to READ_STATUS_BYTE: each goes where it belongs.
        m_endpoint.send(kRequest);
        m_endpoint.send(kStatusAnswer);
        if (c.watching) {
            // The answer may come while READ_STATUS_BYTE's control request is still under way,
            // before the read waits on the endpoint: the watcher keeps it.
            ASSERT_TRUE(m_endpoint.awaitTaken());
        }
        std::array<std::uint8_t, 2> packet{};
        const usbtmc::PipeResult result = m_reader.next(packet, Deadline(kLong), nullptr);
        EXPECT_TRUE(result.ok()) << result.cause;
        EXPECT_EQ(packet[0], kStatusAnswer[0]);
        EXPECT_EQ(packet[1], kStatusAnswer[1]);
        if (c.watching) {
            EXPECT_TRUE(sink.awaitCount(1));
        }
        EXPECT_EQ(m_reader.takeRequestStatus(), std::optional<std::uint8_t>(0x50));
        m_reader.unwatch(&sink);
        EXPECT_TRUE(m_endpoint.awaitInFlight(false));
    }
    EXPECT_EQ(m_endpoint.mostInFlight, 1) << "one reader of the endpoint at a time";
}

TEST_F(InterruptReader, AStatusByteReadTimesOutOrEndsAtTheSessionsInterrupt)
{
    struct Case {
        const char* name;
        bool watching;
        bool interrupted;
    };
    for (const Case& c :
         {Case{"no answer, watched", true, false}, Case{"no answer, alone", false, false},
          Case{"closed, watched", true, true}, Case{"closed, alone", false, true}}) {
        SCOPED_TRACE(c.name);
        Sink sink;
        if (c.watching) {
            m_reader.watch(&sink);
        }
        CallInterrupt interrupt;
        std::thread closer;
        if (c.interrupted) {
            closer = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                interrupt.raise();
            });
        }
        std::array<std::uint8_t, 2> packet{};
        const auto started = std::chrono::steady_clock::now();
        const usbtmc::PipeResult result =
            m_reader.next(packet, Deadline(c.interrupted ? kLong : 100ms), &interrupt);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (closer.joinable()) {
            closer.join();
        }
        EXPECT_EQ(result.error, c.interrupted ? PipeError::Io : PipeError::Timeout);
        EXPECT_LT(waited, 2s) << "ends at once, far before the long deadline";
        m_reader.unwatch(&sink);
        EXPECT_TRUE(m_endpoint.awaitInFlight(false));
    }
}

TEST_F(InterruptReader, AWaitingSessionReadsTheEndpointItselfAndTheWatcherResumesAfter)
{
    enum class End { Request, Wake, Unwatch, TimeOut };
    struct Case {
        const char* name;
        End end;
    };
    for (const Case& c :
         {Case{"a request", End::Request}, Case{"a wake", End::Wake},
          Case{"the session's unwatch", End::Unwatch}, Case{"its time-out", End::TimeOut}}) {
        SCOPED_TRACE(c.name);
        Sink sink;
        m_reader.watch(&sink);
        ServiceRequestWait* wait = sink.offeredWait();
        ASSERT_NE(wait, nullptr) << "a watching session is offered a place to wait";
        ASSERT_TRUE(m_endpoint.awaitReader(false));

        std::thread waiter([&] { wait->await(c.end == End::TimeOut ? 100ms : kLong); });
        // The watcher steps aside: the await's own transfer is the one on the endpoint, so the
        // request's completion wakes the waiting thread itself.
        EXPECT_TRUE(m_endpoint.awaitReader(true));
        const auto started = std::chrono::steady_clock::now();
        switch (c.end) {
        case End::Request:
            m_endpoint.send(kRequest);
            break;
        case End::Wake:
            wait->wake();
            break;
        case End::Unwatch:
            m_reader.unwatch(&sink);
            break;
        case End::TimeOut:
            break;
        }
        waiter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "ends at once";

        if (c.end == End::Request) {
            EXPECT_EQ(sink.count(), 1) << "the await told its session";
            EXPECT_EQ(m_reader.takeRequestStatus(), std::optional<std::uint8_t>(0x50));
        }
        if (c.end == End::Unwatch) {
            EXPECT_EQ(sink.offeredWait(), nullptr) << "the wait is taken back";
            EXPECT_TRUE(m_endpoint.awaitInFlight(false));
            continue;
        }
        // The watcher has the endpoint again and hears the next request with nobody waiting.
        EXPECT_TRUE(m_endpoint.awaitReader(false));
        const int before = sink.count();
        m_endpoint.send(kRequest);
        EXPECT_TRUE(sink.awaitCount(before + 1));
        m_reader.unwatch(&sink);
        EXPECT_TRUE(m_endpoint.awaitInFlight(false));
    }
    EXPECT_EQ(m_endpoint.mostInFlight, 1) << "one reader of the endpoint at a time";
}

} // namespace
