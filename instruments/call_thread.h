// The one thread that makes every VISA call of a run, in the order the calls were asked for.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The caller never waits for a library: it hands over a job and goes on. One thread for every
// job, loading the library included, because some libraries tie their sessions to the thread
// that opened them.
class CallThread {
  public:
    CallThread();
    // Runs every job already handed over, then ends; a job blocked in a library is waited for.
    ~CallThread();

    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

    void post(std::function<void()> job);

  private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_ending = false;
    std::thread m_thread; // last: started once everything it uses exists
};
