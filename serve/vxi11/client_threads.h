// The threads of the server's client connections (core, abort, portmapper over TCP): one each,
// so no client waits for another. stopAll() ends every connection's waits and returns once no
// thread of them runs any more.
#pragma once

#include "record_socket.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace serve::vxi11srv {

class ClientThreads {
  public:
    using Body = std::function<void(RecordSocket&)>;
    ~ClientThreads() { stopAll(); }

    // Runs `body` on a thread of its own; the socket closes after it returns. After stopAll()
    // the socket is closed at once and nothing runs.
    void spawn(std::unique_ptr<RecordSocket> socket, Body body);
    void stopAll();

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::set<RecordSocket*> m_open;
    std::size_t m_running = 0;
    bool m_stopping = false;
};

} // namespace serve::vxi11srv
