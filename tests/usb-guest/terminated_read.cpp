/*
 * Runs one scenario against an instrument through the VISA entry points: start an asynchronous
 * read, terminate it, then query again on the same session. Setup steps are chained so that the
 * first one to fail fills `failure` and returns early. Once the job is terminated, later steps no
 * longer set `failure`; they show only in `status`, `nextAnswer` and the elapsed time.
 */
#include "terminated_read.h"

#include "library_server.h"
#include "visa_entry_points.h"
#include "visa_extended_api.h"

#include <array>
#include <thread>

namespace {

using Backend = VisaEntryPoints<libraryServer>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for the job to be waiting on the bus when the terminate comes.
constexpr auto kBeforeTerminate = 300ms;
constexpr ViUInt32 kCompletionWait = 2000; // ms: the completion is raised at the terminate

bool send(ViSession session, const std::string& command)
{
    const std::string line = command + "\n";
    ViUInt32 count = 0;
    return !viFailed(Backend::viWrite(session, reinterpret_cast<ViConstBuf>(line.data()),
                                      static_cast<ViUInt32>(line.size()), &count));
}

} // namespace

TerminatedRead terminateWaitingRead(const std::string& resource, const std::string& command,
                                    std::chrono::milliseconds timeout)
{
    TerminatedRead result;
    ViSession manager = VI_NULL;
    ViSession session = VI_NULL;
    if (viFailed(Backend::viOpenDefaultRM(&manager)) ||
        viFailed(Backend::viOpen(manager, resource.c_str(), VI_NULL, VI_NULL, &session))) {
        result.failure = "cannot open " + resource;
        Backend::viClose(manager);
        return result;
    }
    // Stays in scope for the whole function because the read may still write here after
    // viReadAsync has returned.
    std::array<char, 256> buffer{};
    ViJobId job = 0;
    // The order matters: the completion queue must be enabled before the job starts, or its event
    // could be missed. The time-out set here also governs the later query.
    if (viFailed(Backend::viSetAttribute(session, VI_ATTR_TMO_VALUE,
                                         static_cast<ViAttrState>(timeout.count()))) ||
        viFailed(Backend::viEnableEvent(session, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL)) ||
        !send(session, command) ||
        viFailed(Backend::viReadAsync(session, reinterpret_cast<ViPBuf>(buffer.data()),
                                      buffer.size(), &job))) {
        result.failure = "cannot start a read of the answer to " + command;
        Backend::viClose(manager);
        return result;
    }
    std::this_thread::sleep_for(kBeforeTerminate);
    // Taken before viTerminate, so time spent inside that call counts too. So does the wait for
    // the completion: if none comes, the result is at least about 2000 ms.
    const auto terminated = Clock::now();
    if (viFailed(Backend::viTerminate(session, VI_NULL, job))) {
        result.failure = "viTerminate refused the job";
        Backend::viClose(manager);
        return result;
    }
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    if (!viFailed(Backend::viWaitOnEvent(session, VI_EVENT_IO_COMPLETION, kCompletionWait, &type,
                                         &context))) {
        ViStatus status = VI_SUCCESS;
        // The job's own outcome is in the event context, which has to be read before it is closed.
        Backend::viGetAttribute(context, VI_ATTR_STATUS, &status);
        result.status = status;
        Backend::viClose(context);
    }
    std::array<char, 256> answer{};
    ViUInt32 count = 0;
    if (send(session, "*IDN?") &&
        !viFailed(Backend::viRead(session, reinterpret_cast<ViPBuf>(answer.data()), answer.size(),
                                  &count))) {
        result.nextAnswer.assign(answer.data(), count);
    }
    result.untilNextAnswer =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - terminated);
    Backend::viClose(manager);
    return result;
}
