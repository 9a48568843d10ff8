// How another thread ends the bus waits of one call: once raised, the wait under way is
// cancelled, and so is every wait that starts after it, for good (a close) or until lowered
// (a terminated job, whose connection goes on).
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace usbtmc {

class CallInterrupt {
  public:
    // The session is closing: no wait on it runs again.
    void raise()
    {
        const std::scoped_lock lock(m_mutex);
        m_closed = true;
        cancelWatched();
    }

    // The call under way ends, or the next to begin if none is: its waits and every later one
    // are cancelled until lower().
    void raiseUntilLowered()
    {
        const std::scoped_lock lock(m_mutex);
        m_cut = true;
        cancelWatched();
    }

    // Once the cut call has returned: later waits run as usual, unless the session is closing.
    // A raise that comes after this cuts the next call again.
    void lower()
    {
        const std::scoped_lock lock(m_mutex);
        m_cut = false;
        // Under the lock, so a close meanwhile is not taken back with the cut.
        if (!m_closed && m_rearm) {
            m_rearm();
        }
    }

    bool raised()
    {
        const std::scoped_lock lock(m_mutex);
        return m_closed || m_cut;
    }

    // While it lives, a raise runs `cancel`; at once when the interrupt was raised before.
    // `rearm`, if given, undoes what `cancel` did once the interrupt is lowered.
    class Watch {
      public:
        Watch(CallInterrupt* interrupt, std::function<void()> cancel,
              std::function<void()> rearm = {})
            : m_interrupt(interrupt)
        {
            if (m_interrupt == nullptr) {
                return;
            }
            const std::scoped_lock lock(m_interrupt->m_mutex);
            m_interrupt->m_cancel = std::move(cancel);
            m_interrupt->m_rearm = std::move(rearm);
            if (m_interrupt->m_closed || m_interrupt->m_cut) {
                m_interrupt->m_cancel();
            }
        }
        ~Watch()
        {
            if (m_interrupt != nullptr) {
                const std::scoped_lock lock(m_interrupt->m_mutex);
                m_interrupt->m_cancel = nullptr;
                m_interrupt->m_rearm = nullptr;
            }
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        CallInterrupt* m_interrupt;
    };

  private:
    void cancelWatched()
    {
        // Under the lock, so the wait cannot end and free what it cancels meanwhile.
        if (m_cancel) {
            m_cancel();
        }
    }

    std::mutex m_mutex;
    bool m_closed = false;
    bool m_cut = false;
    std::function<void()> m_cancel; // the wait under way, if any
    std::function<void()> m_rearm;
};

} // namespace usbtmc
