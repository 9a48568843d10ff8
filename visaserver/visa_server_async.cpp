// Asynchronous reads and writes: each a job that makes the synchronous call's I/O on the
// session's job thread, and tells of its end by an I/O completion event; viTerminate.
#include "visa_server.h"

#include "call_log.h"
#include "io_jobs.h"
#include "session_io.h"

#include <algorithm>
#include <span>

std::shared_ptr<IoJobs> VisaServer::sessionJobs(const std::shared_ptr<InstrumentSession>& session)
{
    const Held held(m_mutex);
    if (session->closed) {
        return nullptr;
    }
    if (!session->jobs) {
        InstrumentSession* open = session.get(); // the job thread holds it while it runs
        auto run = [this, open](const IoJobs::Job& job, std::vector<char>& received) {
            return runJob(*open, job, received);
        };
        auto complete = [this, open](const IoCompletion& completion) {
            std::shared_ptr<SessionEvents> events;
            {
                const Held eventsHeld(m_mutex);
                events = open->events;
            }
            if (events) {
                events->raise({VI_EVENT_IO_COMPLETION, completion});
            }
        };
        session->jobs = std::make_shared<IoJobs>(*session->connection, session->call,
                                                 std::move(run), std::move(complete));
    }
    return session->jobs;
}

IoJobs::Outcome VisaServer::runJob(InstrumentSession& session, const IoJobs::Job& job,
                                   std::vector<char>& received)
{
    IoJobs::Outcome outcome;
    std::string_view moved;
    {
        const IoTurn turn(session);
        outcome.status = turn.status();
        if (outcome.status == VI_SUCCESS && !session.jobs->startIo()) {
            outcome.status = VI_ERROR_ABORT;
        } else if (outcome.status == VI_SUCCESS) {
            if (job.operation == Operation::ReadAsync) {
                received.resize(std::max(received.size(), job.count));
                const InstrumentConnection::ReadCount answer =
                    readOnTurn(session, job.settings, std::span(received.data(), job.count));
                outcome = {turn.outcome(answer.status), answer.count};
                moved = std::string_view(received.data(), answer.count);
            } else {
                const InstrumentConnection::WriteCount sent =
                    writeOnTurn(session, job.settings, job.bytes);
                outcome = {turn.outcome(sent.status), std::min(sent.count, job.bytes.size())};
                moved = std::string_view(job.bytes).substr(0, outcome.count);
            }
            session.jobs->endIo();
        }
    }
    // The job's own line, as its I/O ended; the call's line said it was asked for.
    CallLogLine line(m_logVariable, operationName(job.operation));
    line.number("job", job.id)
        .hex("data", moved)
        .number("count", outcome.count)
        .write(outcome.status);
    return outcome;
}

ViStatus VisaServer::submitJob(ViSession session, Operation operation, void* buffer, ViUInt32 count,
                               ViPJobId jobId)
{
    CallLogLine line(m_logVariable, operationName(operation));
    line.number("vi", session).number("count", count);
    Target target = unlockedSession(session, operation);
    if (target.status == VI_SUCCESS && buffer == nullptr && count > 0) {
        target.status = VI_ERROR_INV_PARAMETER;
    }
    ViJobId id = VI_NULL;
    if (target.status == VI_SUCCESS) {
        IoJobs::Job job;
        job.operation = operation;
        job.buffer = buffer;
        job.count = count;
        job.settings = target.settings;
        if (operation == Operation::WriteAsync && count > 0) {
            job.bytes.assign(static_cast<const char*>(buffer), count);
        }
        job.id = IoJobs::newId();
        // Written before the job can end, so a handler that reads the event's id finds it.
        if (jobId != nullptr) {
            *jobId = job.id;
        }
        const std::shared_ptr<IoJobs> jobs = sessionJobs(target.session);
        id = job.id;
        if (!jobs || !jobs->submit(std::move(job), target.session)) {
            target.status = VI_ERROR_INV_OBJECT; // closed meanwhile
            id = VI_NULL;
            if (jobId != nullptr) {
                *jobId = VI_NULL;
            }
        }
    }
    target.status = target.injected.after(target.status);
    line.number("job", id).write(target.status);
    return target.status;
}

ViStatus VisaServer::readAsync(ViSession session, ViPBuf buffer, ViUInt32 count, ViPJobId jobId)
{
    return submitJob(session, Operation::ReadAsync, buffer, count, jobId);
}

ViStatus VisaServer::writeAsync(ViSession session, ViConstBuf buffer, ViUInt32 count,
                                ViPJobId jobId)
{
    // The bytes are copied when the job is queued; the caller's are only named by the event.
    return submitJob(session, Operation::WriteAsync,
                     const_cast<void*>(static_cast<const void*>(buffer)), count, jobId);
}

ViStatus VisaServer::terminate(ViObject object, ViUInt16 degree, ViJobId jobId)
{
    CallLogLine line(m_logVariable, operationName(Operation::Terminate));
    line.number("vi", object).number("degree", degree).number("job", jobId);
    std::shared_ptr<IoJobs> jobs;
    Target target;
    {
        const Held held(m_mutex);
        target = instrumentSession(held, object, Operation::Terminate);
        if (target.status == VI_SUCCESS) {
            jobs = target.session->jobs;
        }
    }
    if (target.status == VI_SUCCESS && degree != VI_NULL) {
        target.status = VI_ERROR_INV_DEGREE;
    } else if (target.status == VI_SUCCESS) {
        target.status =
            jobs ? jobs->terminate(jobId) : (jobId == VI_NULL ? VI_SUCCESS : VI_ERROR_INV_JOB_ID);
        if (jobId == VI_NULL) {
            // Every call of the session: a synchronous one under way on another thread too.
            target.session->call.cutAll(*target.session->connection);
        }
    }
    target.status = target.injected.after(target.status);
    line.write(target.status);
    return target.status;
}

void VisaServer::endJobs(InstrumentSession& session)
{
    // Read after the session left the table, under the server's lock: no job comes after.
    if (session.jobs) {
        session.jobs->close();
    }
}
