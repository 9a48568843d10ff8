// The one deadline of a VISA call: every transfer the call makes waits only for what is left of
// it, so a call that needs several requests still ends within its time-out.
#pragma once

#include <algorithm>
#include <chrono>

namespace usbtmc {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::chrono::milliseconds timeout) : m_end(Clock::now() + timeout) {}

    bool expired() const { return Clock::now() >= m_end; }
    Clock::time_point end() const { return m_end; }

    // What is left, at least 1 ms: libusb takes 0 as "wait for ever".
    unsigned remainingMs() const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(left, 1));
    }

    // What poll() waits until `end`: what is left, rounded up, and no more than a minute, since
    // poll() takes an int (a longer wait is made of several).
    static int pollTimeoutMs(Clock::time_point end)
    {
        constexpr std::chrono::milliseconds kLongestPoll{60'000};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        return static_cast<int>(
            std::clamp(left, std::chrono::milliseconds{0}, kLongestPoll).count());
    }

    // The earlier of this deadline and one that is `limit` from now.
    Deadline within(std::chrono::milliseconds limit) const
    {
        Deadline nearer(limit);
        nearer.m_end = std::min(nearer.m_end, m_end);
        return nearer;
    }

  private:
    Clock::time_point m_end;
};

} // namespace usbtmc
