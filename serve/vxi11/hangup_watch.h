// Watches one client connection, while its core channel runs, for the client hanging up (or the
// server shutting the socket down at stop), so that a call under way in the library for that
// client is ended then rather than at its time-out. One thread per connection, asleep in
// poll(): the calls themselves stay synchronous, with no hand-off.
#pragma once

#include <functional>
#include <thread>

namespace serve::vxi11srv {

class HangupWatch {
  public:
    // `onHangup` runs once, on the watch's thread, if the connection hangs up before this ends.
    HangupWatch(int socket, std::function<void()> onHangup);
    ~HangupWatch(); // returns once the thread has ended
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

  private:
    void watch(int socket, const std::function<void()>& onHangup) const;

    int m_stop = -1; // an eventfd raised by the destructor
    std::thread m_thread;
};

} // namespace serve::vxi11srv
