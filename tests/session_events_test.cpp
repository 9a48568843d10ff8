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
        const auto events = std::make_shared<SessionEvents>(50, [](auto, const auto&) {});
        TransportWait wait(*events);
        events->waitHere(&wait);
        ASSERT_EQ(events->enable(VI_QUEUE), VI_SUCCESS);

        auto waited = std::async(std::launch::async, [&] { return events->wait(kLong * 2); });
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
            events->disable(VI_QUEUE);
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
    const auto events = std::make_shared<SessionEvents>(50, [](auto, const auto&) {});
    TransportWait wait(*events);
    events->waitHere(&wait);
    ASSERT_EQ(events->enable(VI_QUEUE), VI_SUCCESS);

    EXPECT_EQ(events->wait(0ms).status, VI_ERROR_TMO);
    wait.request(); // marked at the transport, as a driver marks it, before anyone waits
    EXPECT_EQ(events->wait(0ms).status, VI_SUCCESS) << "a time-out of 0 still looks there";
    EXPECT_EQ(events->wait(30ms).status, VI_ERROR_TMO);
    events->waitHere(nullptr);
    events->close();
}

} // namespace
