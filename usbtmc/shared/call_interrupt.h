// How another thread ends the bus waits of one call: once raised, the wait under way is
// cancelled, and so is every wait that starts after it.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace usbtmc {

class CallInterrupt {
  public:
    void raise()
    {
        const std::scoped_lock lock(m_mutex);
        m_raised = true;
        // Under the lock, so the wait cannot end and free what it cancels meanwhile.
        if (m_cancel) {
            m_cancel();
        }
    }

    // While it lives, a raise runs `cancel`; at once when the interrupt was raised before.
    class Watch {
      public:
        Watch(CallInterrupt* interrupt, std::function<void()> cancel) : m_interrupt(interrupt)
        {
            if (m_interrupt == nullptr) {
                return;
            }
            const std::scoped_lock lock(m_interrupt->m_mutex);
            m_interrupt->m_cancel = std::move(cancel);
            if (m_interrupt->m_raised) {
                m_interrupt->m_cancel();
            }
        }
        ~Watch()
        {
            if (m_interrupt != nullptr) {
                const std::scoped_lock lock(m_interrupt->m_mutex);
                m_interrupt->m_cancel = nullptr;
            }
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        CallInterrupt* m_interrupt;
    };

  private:
    std::mutex m_mutex;
    bool m_raised = false;
    std::function<void()> m_cancel; // the wait under way, if any
};

} // namespace usbtmc
