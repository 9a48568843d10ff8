// The one deadline of a VISA call on a descriptor bus: every wait the call makes is for what is
// left of it, so a call made of several reads still ends within its time-out.
#pragma once

#include <algorithm>
#include <chrono>

namespace descriptor_io {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::chrono::milliseconds timeout)
        : m_end(timeout >= kForever ? Clock::time_point::max() : Clock::now() + timeout)
    {
    }

    bool expired() const { return Clock::now() >= m_end; }
    bool endless() const { return m_end == Clock::time_point::max(); }
    Clock::time_point end() const { return m_end; }

    std::chrono::milliseconds remaining() const
    {
        if (endless()) {
            return kForever;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - Clock::now());
        return std::max(left, std::chrono::milliseconds{0});
    }

    // What one poll() waits: what is left, rounded up, and no more than a minute, since poll()
    // takes an int (a longer wait is made of several).
    int pollTimeoutMs() const
    {
        constexpr std::chrono::milliseconds kLongestPoll{60'000};
        return static_cast<int>(std::min(remaining(), kLongestPoll).count());
    }

    // The earlier of this deadline and one that is `limit` from now.
    Deadline within(std::chrono::milliseconds limit) const
    {
        Deadline nearer(limit);
        nearer.m_end = std::min(nearer.m_end, m_end);
        return nearer;
    }

  private:
    // VI_TMO_INFINITE as the core gives it (kWaitForever, about 49 days) or longer.
    static constexpr std::chrono::milliseconds kForever{0xFFFFFFFFu};
    Clock::time_point m_end;
};

} // namespace descriptor_io
