// A session's asynchronous reads and writes (viReadAsync, viWriteAsync): run in the order they
// were asked for, one at a time, on a thread of the session's own that starts with a job and
// ends when none is left; ended one by one by viTerminate, all at once by viClose. The caller's
// buffer is written only under this object's lock and never once the job's completion went out
// or its terminate returned.
#pragma once

#include "call_under_way.h"
#include "handle_table.h"
#include "io_completion.h"
#include "transport.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class IoJobs : public std::enable_shared_from_this<IoJobs> {
  public:
    struct Job {
        ViJobId id = 0;
        Operation operation = Operation::ReadAsync; // or WriteAsync
        void* buffer = nullptr;                     // the caller's
        std::size_t count = 0;
        std::string bytes;        // a write's, copied when it was asked for
        SessionSettings settings; // the session's as the job was asked for
    };
    struct Outcome {
        ViStatus status = VI_SUCCESS;
        std::size_t count = 0;
    };
    // Does one job's I/O on the job thread, a read into `received`; calls startIo() and
    // endIo() around the transport's call.
    using Run = std::function<Outcome(const Job& job, std::vector<char>& received)>;
    // Hands a completion to the session's events.
    using Complete = std::function<void(const IoCompletion&)>;

    // `call` is the session's: the job under way is cut through it.
    IoJobs(InstrumentConnection& connection, CallUnderWay& call, Run run, Complete complete);
    ~IoJobs();
    IoJobs(const IoJobs&) = delete;
    IoJobs& operator=(const IoJobs&) = delete;

    // A job's id, unique in the process and never VI_NULL.
    static ViJobId newId();
    // Queues the job, its id given; false once closed. `keep` (the session) is held by the job
    // thread while it runs.
    bool submit(Job job, std::shared_ptr<void> keep);
    // Ends the job (VI_NULL: every job) at once: its completion carries VI_ERROR_ABORT. A job
    // that finished, or was never given, is VI_ERROR_INV_JOB_ID.
    ViStatus terminate(ViJobId id);
    // viClose: every job ends without a completion; the one under way writes nothing more.
    void close();

    // Around the transport's call, inside the job's turn: false when the job was terminated
    // before it began.
    bool startIo();
    void endIo();

  private:
    void work();
    static IoCompletion aborted(const Job& job);

    InstrumentConnection& m_connection; // the session's, which outlives this
    CallUnderWay& m_call;               // the session's too
    const Run m_run;
    const Complete m_complete;
    std::mutex m_mutex;
    std::deque<Job> m_queue;
    std::optional<Job> m_current; // the job the thread is running
    bool m_currentEnded = false;  // terminated or closed while running
    bool m_inIo = false;          // the transport's call of the current job is under way
    bool m_closed = false;
    bool m_running = false;
    std::shared_ptr<void> m_keep; // under m_mutex; for the thread's run
    std::thread m_worker;
};
