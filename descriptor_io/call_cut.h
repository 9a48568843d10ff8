// How another thread ends the waits of one session's calls on a descriptor: an eventfd that
// every wait polls beside the descriptor. A close raises it for good; viTerminate raises it
// until lowered, so the cut call ends and the session's next call runs as usual.
#pragma once

#include <mutex>

namespace descriptor_io {

class CallCut {
  public:
    CallCut();
    ~CallCut();
    CallCut(const CallCut&) = delete;
    CallCut& operator=(const CallCut&) = delete;

    // The session is closing: every wait, under way or to come, ends.
    void raiseForGood();
    // The call under way ends, or the next to begin if none is, and every later one until
    // lower().
    void raise();
    // Once the cut call has returned; a close meanwhile stays raised.
    void lower();

    bool raised() const;
    // Polled for POLLIN by every wait; readable while raised.
    int descriptor() const { return m_eventFd; }

  private:
    int m_eventFd = -1;
    mutable std::mutex m_mutex;
    bool m_closing = false;
    bool m_cut = false;
};

} // namespace descriptor_io
