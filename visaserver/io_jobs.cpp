#include "io_jobs.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace {

// Ids are unique in the process, so one job's id never names another's on any session.
std::atomic<ViJobId> g_lastJobId{0};

} // namespace

ViJobId IoJobs::newId()
{
    ViJobId id = 0;
    while (id == 0) {
        id = ++g_lastJobId; // VI_NULL names every job, never one
    }
    return id;
}

IoJobs::IoJobs(InstrumentConnection& connection, CallUnderWay& call, Run run, Complete complete)
    : m_connection(connection), m_call(call), m_run(std::move(run)), m_complete(std::move(complete))
{
}

IoJobs::~IoJobs()
{
    if (m_worker.joinable()) {
        if (m_worker.get_id() == std::this_thread::get_id()) {
            m_worker.detach(); // the job thread let go of the session last; it ends after this
        } else {
            m_worker.join();
        }
    }
}

IoCompletion IoJobs::aborted(const Job& job)
{
    return {job.id, VI_ERROR_ABORT, job.buffer, 0, job.operation};
}

bool IoJobs::submit(Job job, std::shared_ptr<void> keep)
{
    std::thread finished;
    std::unique_lock<std::mutex> held(m_mutex);
    if (m_closed) {
        return false;
    }
    m_queue.push_back(std::move(job));
    if (!m_running) {
        m_running = true;
        m_keep = std::move(keep);
        finished = std::move(m_worker); // the last thread, ended or ending
        m_worker = std::thread([self = shared_from_this()] { self->work(); });
    }
    held.unlock();
    if (finished.joinable()) {
        finished.join();
    }
    return true;
}

ViStatus IoJobs::terminate(ViJobId id)
{
    std::vector<IoCompletion> ended;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        const auto matches = [id](const Job& job) { return id == VI_NULL || job.id == id; };
        for (auto queued = m_queue.begin(); queued != m_queue.end();) {
            if (matches(*queued)) {
                ended.push_back(aborted(*queued));
                queued = m_queue.erase(queued);
            } else {
                ++queued;
            }
        }
        if (m_current && !m_currentEnded && matches(*m_current)) {
            m_currentEnded = true;
            ended.push_back(aborted(*m_current));
            if (m_inIo) {
                m_call.cutTheOneWithTheTurn(m_connection); // lowered as the job's turn ends
            }
        }
    }
    for (const IoCompletion& completion : ended) {
        m_complete(completion);
    }
    return ended.empty() && id != VI_NULL ? VI_ERROR_INV_JOB_ID : VI_SUCCESS;
}

void IoJobs::close()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_closed = true;
    m_queue.clear();
    m_currentEnded = m_current.has_value();
}

bool IoJobs::startIo()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_inIo = !m_currentEnded;
    return m_inIo;
}

void IoJobs::endIo()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_inIo = false;
}

void IoJobs::work()
{
    std::vector<char> received;
    std::unique_lock<std::mutex> held(m_mutex);
    while (!m_queue.empty()) {
        m_current = std::move(m_queue.front());
        m_queue.pop_front();
        m_currentEnded = false;
        const Job& job = *m_current;
        held.unlock();
        const Outcome outcome = m_run(job, received);
        held.lock();
        std::optional<IoCompletion> completion;
        if (!m_currentEnded) {
            // Written while terminate and close wait for the lock, so never after theirs.
            if (job.operation == Operation::ReadAsync && outcome.count > 0) {
                std::memcpy(job.buffer, received.data(), outcome.count);
            }
            completion =
                IoCompletion{job.id, outcome.status, job.buffer, outcome.count, job.operation};
        }
        m_current.reset();
        if (completion) {
            held.unlock();
            m_complete(*completion);
            held.lock();
        }
    }
    m_running = false;
    // The session may go with this, and with it this object: not under the lock.
    std::shared_ptr<void> keep = std::move(m_keep);
    held.unlock();
    keep.reset();
}
