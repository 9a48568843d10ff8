/*
 * Closes a session while another thread waits in viRead on it, and measures how and when that read
 * ends. The thread and the caller share one Reader through a shared_ptr, so either may finish
 * last. If the read ends within kGiveUp, a new session on the same manager is queried; otherwise
 * the thread is detached and the manager left open.
 */
#include "closed_read.h"

#include "library_server.h"
#include "visa_entry_points.h"
#include "visa_extended_api.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Backend = VisaEntryPoints<libraryServer>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for the read to be waiting on the bus when the close comes.
constexpr auto kBeforeClose = 300ms;
// A read the close did not end is given up on after this: the check fails, the run goes on.
constexpr auto kGiveUp = 10s;

// Shared with the reading thread, which may outlive the check when the close did not end it.
struct Reader {
    // Guards the fields below; status is set once the read has returned.
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<ViStatus> status;
    Clock::time_point endedAt;
};

std::string query(ViSession manager, const std::string& resource, const std::string& command)
{
    ViSession session = VI_NULL;
    if (viFailed(Backend::viOpen(manager, resource.c_str(), VI_NULL, VI_NULL, &session))) {
        return "open failed";
    }
    ViUInt32 count = 0;
    const std::string line = command + "\n";
    std::array<char, 256> answer{};
    const bool asked =
        !viFailed(Backend::viWrite(session, reinterpret_cast<ViConstBuf>(line.data()),
                                   static_cast<ViUInt32>(line.size()), &count));
    // After a failed write no read is tried, and VI_ERROR_IO leads to the "read failed" answer.
    const ViStatus read = asked ? Backend::viRead(session, reinterpret_cast<ViPBuf>(answer.data()),
                                                  answer.size(), &count)
                                : VI_ERROR_IO;
    Backend::viClose(session);
    return viFailed(read) ? "read failed" : std::string(answer.data(), count);
}

} // namespace

ClosedRead closeDuringRead(const std::string& resource, const std::string& command)
{
    ClosedRead result;
    ViSession manager = VI_NULL;
    ViSession session = VI_NULL;
    if (viFailed(Backend::viOpenDefaultRM(&manager)) ||
        viFailed(Backend::viOpen(manager, resource.c_str(), VI_NULL, VI_NULL, &session))) {
        result.failure = "cannot open " + resource;
        Backend::viClose(manager);
        return result;
    }
    ViUInt32 count = 0;
    const std::string line = command + "\n";
    if (viFailed(Backend::viSetAttribute(session, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE)) ||
        viFailed(Backend::viWrite(session, reinterpret_cast<ViConstBuf>(line.data()),
                                  static_cast<ViUInt32>(line.size()), &count))) {
        result.failure = "cannot send " + command;
        // Closing the manager closes the session opened from it too.
        Backend::viClose(manager);
        return result;
    }
    auto reader = std::make_shared<Reader>();
    // The reader pointer and the session are copied in, so the thread uses nothing of this
    // function's frame after a detach.
    std::thread read([reader, session] {
        std::array<char, 256> answer{};
        ViUInt32 got = 0;
        const ViStatus status =
            Backend::viRead(session, reinterpret_cast<ViPBuf>(answer.data()), answer.size(), &got);
        const std::scoped_lock lock(reader->mutex);
        reader->status = status;
        reader->endedAt = Clock::now();
        reader->ended.notify_all();
    });
    std::this_thread::sleep_for(kBeforeClose);
    // Taken before the close, so a read that ends before viClose returns still gives a time of
    // zero or more.
    const auto closed = Clock::now();
    Backend::viClose(session);
    std::unique_lock lock(reader->mutex);
    // The read may have ended before this wait begins; the predicate then finds status set and the
    // missed notification does no harm.
    if (reader->ended.wait_for(lock, kGiveUp, [&] { return reader->status.has_value(); })) {
        result.status = reader->status;
        result.afterClose =
            std::chrono::duration_cast<std::chrono::milliseconds>(reader->endedAt - closed);
        lock.unlock();
        read.join();
        result.nextAnswer = query(manager, resource, "*IDN?");
    } else {
        lock.unlock();
        // Destroying a thread neither joined nor detached would end the program.
        read.detach(); // still blocked: the manager stays open for it
        return result;
    }
    Backend::viClose(manager);
    return result;
}
