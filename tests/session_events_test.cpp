// A session's event queue in front of a transport that offers its own place to wait: the waiting
// thread waits there, a request it is woken by ends the wait, and a close, a disable or the
// transport taking its wait back end the wait at once, as with no such place. Also run under
// ThreadSanitizer.
#include "session_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Far longer than any step here takes; reached only when something is broken.
constexpr auto kLong = 5s;
constexpr ViEventType kRequest = VI_EVENT_SERVICE_REQ;

// The transport's side, as the USB ones behave: await blocks until a request comes (and tells
// the sink itself, from the waiting thread), wake() is called, or the time-out.
class TransportWait final : public ServiceRequestWait {
  public:
    explicit TransportWait(ServiceRequestSink& sink) : m_sink(sink) {}

    void await(std::chrono::milliseconds timeout) override
    {
        std::unique_lock<std::mutex> held(m_mutex);
        ++m_awaiting;
        m_changed.notify_all();
        m_changed.wait_for(held, timeout, [this] { return m_request || m_woken; });
        m_woken = false;
        if (std::exchange(m_request, false)) {
            m_sink.serviceRequested();
        }
        --m_awaiting;
        m_changed.notify_all();
    }
    void wake() override
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_woken = true;
        m_changed.notify_all();
    }

    void request()
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_request = true;
        m_changed.notify_all();
    }
    bool awaitWaiting(bool waiting)
    {
        std::unique_lock<std::mutex> held(m_mutex);
        return m_changed.wait_for(held, kLong, [&] { return (m_awaiting > 0) == waiting; });
    }

  private:
    ServiceRequestSink& m_sink;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_awaiting = 0;
    bool m_request = false;
    bool m_woken = false;
};

TEST(SessionEventsWithATransportWait, EachWayAWaitEndsEndsItAtOnce)
{
    enum class End { Request, Close, Disable, WithdrawThenRequest };
    struct Case {
        const char* name;
        End end;
        ViStatus status;
    };
    for (const Case& c : {Case{"a request wakes the waiting thread", End::Request, VI_SUCCESS},
                          Case{"a close", End::Close, VI_ERROR_INV_OBJECT},
                          Case{"a disable", End::Disable, VI_ERROR_NENABLED},
                          Case{"the wait taken back, then a request told by the transport",
                               End::WithdrawThenRequest, VI_SUCCESS}}) {
        SCOPED_TRACE(c.name);
        const auto events = std::make_shared<SessionEvents>(50, [](const auto&, const auto&) {});
        TransportWait wait(*events);
        events->waitHere(&wait);
        ASSERT_EQ(events->enable(kRequest, VI_QUEUE), VI_SUCCESS);

        auto waited =
            std::async(std::launch::async, [&] { return events->wait(kRequest, kLong * 2); });
        ASSERT_TRUE(wait.awaitWaiting(true)) << "the waiting thread waits at the transport's";
        const auto started = std::chrono::steady_clock::now();
        switch (c.end) {
        case End::Request:
            wait.request();
            break;
        case End::Close:
            events->close();
            break;
        case End::Disable:
            events->disable(kRequest, VI_QUEUE);
            break;
        case End::WithdrawThenRequest:
            events->waitHere(nullptr);
            wait.wake(); // what the transport does after taking its wait back
            ASSERT_TRUE(wait.awaitWaiting(false));
            events->serviceRequested(); // its watcher's word, from another thread
            break;
        }
        ASSERT_EQ(waited.wait_for(kLong), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "ends at once";
        const SessionEvents::Waited result = waited.get();
        EXPECT_EQ(result.status, c.status);
        if (c.status == VI_SUCCESS) {
            EXPECT_EQ(result.type, static_cast<ViEventType>(VI_EVENT_SERVICE_REQ));
        }
        events->waitHere(nullptr);
        events->close();
    }
}

TEST(SessionEventsWithATransportWait, ATimeOutOfZeroLooksOnceAndAnEmptyWaitTimesOut)
{
    const auto events = std::make_shared<SessionEvents>(50, [](const auto&, const auto&) {});
    TransportWait wait(*events);
    events->waitHere(&wait);
    ASSERT_EQ(events->enable(kRequest, VI_QUEUE), VI_SUCCESS);

    EXPECT_EQ(events->wait(kRequest, 0ms).status, VI_ERROR_TMO);
    wait.request(); // marked at the transport, as a driver marks it, before anyone waits
    EXPECT_EQ(events->wait(kRequest, 0ms).status, VI_SUCCESS)
        << "a time-out of 0 still looks there";
    EXPECT_EQ(events->wait(kRequest, 30ms).status, VI_ERROR_TMO);
    events->waitHere(nullptr);
    events->close();
}

// An I/O completion comes on no transport's wait: it still ends, at once, a wait for every event
// that waits at the transport's for a request; a wait for requests alone leaves it queued.
TEST(SessionEventsWithATransportWait, ACompletionEndsAWaitForEveryEventAtOnce)
{
    const auto events = std::make_shared<SessionEvents>(50, [](const auto&, const auto&) {});
    TransportWait wait(*events);
    events->waitHere(&wait);
    ASSERT_EQ(events->enable(kRequest, VI_QUEUE), VI_SUCCESS);
    ASSERT_EQ(events->enable(VI_EVENT_IO_COMPLETION, VI_QUEUE), VI_SUCCESS);

    auto waited =
        std::async(std::launch::async, [&] { return events->wait(VI_ALL_ENABLED_EVENTS, kLong); });
    ASSERT_TRUE(wait.awaitWaiting(true));
    IoCompletion done;
    done.jobId = 7;
    done.status = VI_SUCCESS_MAX_CNT;
    done.count = 3;
    events->raise({VI_EVENT_IO_COMPLETION, done});
    ASSERT_EQ(waited.wait_for(kLong), std::future_status::ready);
    const SessionEvents::Waited result = waited.get();
    EXPECT_EQ(result.status, VI_SUCCESS);
    EXPECT_EQ(result.type, VI_EVENT_IO_COMPLETION);
    EXPECT_EQ(result.completion.jobId, 7u);
    EXPECT_EQ(result.completion.status, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(result.completion.count, 3u);

    events->raise({VI_EVENT_IO_COMPLETION, done});
    EXPECT_EQ(events->wait(kRequest, 0ms).status, VI_ERROR_TMO) << "not a request";
    EXPECT_EQ(events->wait(VI_EVENT_IO_COMPLETION, 0ms).status, VI_SUCCESS);
    ASSERT_EQ(events->disable(VI_EVENT_IO_COMPLETION, VI_QUEUE), VI_SUCCESS);
    events->raise({VI_EVENT_IO_COMPLETION, done}); // not enabled: dropped
    ASSERT_EQ(events->enable(VI_EVENT_IO_COMPLETION, VI_QUEUE), VI_SUCCESS);
    EXPECT_EQ(events->wait(VI_EVENT_IO_COMPLETION, 0ms).status, VI_ERROR_TMO);
    events->waitHere(nullptr);
    events->close();
}

} // namespace
