/*
 * Runs posted jobs one after another on a single worker thread, fed through a mutex-guarded deque;
 * destruction drains the deque before joining.
 */
#include "call_thread.h"

#include <utility>

CallThread::CallThread() : m_thread([this] { run(); }) {}

CallThread::~CallThread()
{
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void CallThread::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void CallThread::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_ending || !m_jobs.empty(); });
        if (m_jobs.empty()) {
            return; // ending, and nothing left to do
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The job runs unlocked, so post() does not wait behind a slow job and a job may itself
        // post.
        lock.unlock();
        job();
        lock.lock();
    }
}
