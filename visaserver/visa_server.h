// The server side of the VISA operations, the same for every library: handles, argument checks,
// formatted I/O, resource names and the call log. Its Transports, one per kind of bus, do the
// rest.
#pragma once

#include "call_log.h"
#include "handle_table.h"
#include "io_jobs.h"
#include "transport.h"
#include "visa_extended_api.h"
#include "visa_types.h"

#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// VI_TMO_INFINITE or a number of milliseconds, as a duration.
std::chrono::milliseconds waitTime(ViUInt32 timeout);

// Safe to call from any thread: one short lock guards the table of handles, the settings and
// the lock state and is never held across I/O or a search or open; a session's I/O takes its
// instrument's own turn, so sessions on different instruments never wait for each other, and
// each bus of a resource manager has its own lock, so a slow bus holds up no other.
class VisaServer {
  public:
    // The transports in the order viFindRsrc lists their resources; logVariable names the
    // environment variable that holds the call log's path (or none).
    // `aliases`, when given, is asked at each viOpenDefaultRM for the aliases that manager's
    // names may be given as; without it, none is known.
    using AliasSource = std::function<std::shared_ptr<const ResourceAliases>()>;
    VisaServer(std::vector<std::unique_ptr<Transport>> transports, LogVariable logVariable,
               AliasSource aliases = {});
    VisaServer(std::unique_ptr<Transport> transport, LogVariable logVariable);

    ViStatus openDefaultRM(ViPSession out);
    ViStatus findRsrc(ViSession manager, ViConstString expression, ViPFindList list,
                      ViPUInt32 count, ViChar* descriptor);
    ViStatus findNext(ViFindList list, ViChar* descriptor);
    ViStatus open(ViSession manager, ViConstRsrc name, ViAccessMode mode, ViUInt32 openTimeout,
                  ViPSession out);
    ViStatus close(ViObject object);
    ViStatus vPrintf(ViSession session, ViConstString format, ViVAList args);
    ViStatus vScanf(ViSession session, ViConstString format, ViVAList args);

    // Beyond the app's seven: what other VISA clients call on a message-based session.
    ViStatus parseRsrc(ViSession manager, ViConstRsrc name, ViPUInt16 interfaceType,
                       ViPUInt16 board);
    ViStatus parseRsrcEx(ViSession manager, ViConstRsrc name, ViPUInt16 interfaceType,
                         ViPUInt16 board, ViChar* resourceClass, ViChar* expandedName,
                         ViChar* alias);
    ViStatus write(ViSession session, ViConstBuf buffer, ViUInt32 count, ViPUInt32 written);
    ViStatus read(ViSession session, ViPBuf buffer, ViUInt32 count, ViPUInt32 got);
    ViStatus getAttribute(ViObject object, ViAttr attribute, void* value);
    ViStatus setAttribute(ViObject object, ViAttr attribute, ViAttrState value);
    ViStatus clear(ViSession session);
    ViStatus readSTB(ViSession session, ViPUInt16 statusByte);
    ViStatus assertTrigger(ViSession session, ViUInt16 protocol);
    ViStatus flush(ViSession session, ViUInt16 mask);
    ViStatus statusDesc(ViObject object, ViStatus status, ViChar* description);
    ViStatus lock(ViSession session, ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey,
                  ViChar* accessKey);
    ViStatus unlock(ViSession session);
    ViStatus gpibControlREN(ViSession session, ViUInt16 mode);
    ViStatus enableEvent(ViSession session, ViEventType type, ViUInt16 mechanism,
                         ViEventFilter context);
    ViStatus disableEvent(ViSession session, ViEventType type, ViUInt16 mechanism);
    ViStatus discardEvents(ViSession session, ViEventType type, ViUInt16 mechanism);
    ViStatus waitOnEvent(ViSession session, ViEventType inType, ViUInt32 timeout,
                         ViPEventType outType, ViPEvent outContext);
    ViStatus installHandler(ViSession session, ViEventType type, ViHndlr handler,
                            ViAddr userHandle);
    ViStatus uninstallHandler(ViSession session, ViEventType type, ViHndlr handler,
                              ViAddr userHandle);

    // Asynchronous I/O and the formatted-I/O buffers (visa_server_async.cpp,
    // visa_server_buffers.cpp).
    ViStatus readAsync(ViSession session, ViPBuf buffer, ViUInt32 count, ViPJobId jobId);
    ViStatus writeAsync(ViSession session, ViConstBuf buffer, ViUInt32 count, ViPJobId jobId);
    ViStatus terminate(ViObject object, ViUInt16 degree, ViJobId jobId);
    ViStatus bufRead(ViSession session, ViPBuf buffer, ViUInt32 count, ViPUInt32 got);
    ViStatus bufWrite(ViSession session, ViConstBuf buffer, ViUInt32 count, ViPUInt32 taken);
    ViStatus setBuf(ViSession session, ViUInt16 mask, ViUInt32 size);

  private:
    // The bus of the transport that owns a name, or none.
    static ManagerBus* busFor(const ResourceManager& manager, const ParsedResourceName& name);
    static std::vector<std::string> search(const ResourceManager& manager,
                                           std::string_view expression);
    ViStatus parse(ViSession manager, ViConstRsrc name, ViPUInt16 interfaceType, ViPUInt16 board,
                   ViChar* resourceClass, ViChar* expandedName, ViChar* alias, Operation operation);
    ViStatus events(ViSession session, ViEventType type, ViUInt16 mechanism, Operation operation);
    ViStatus vPrintf(ViSession session, ViConstString format, va_list* args);
    ViStatus vScanf(ViSession session, ViConstString format, va_list* args);
    // viRead and viBufRead: the same call, each with its way of reading under the turn.
    using ReadOnTurn = InstrumentConnection::ReadCount (*)(InstrumentSession&,
                                                           const SessionSettings&, std::span<char>);
    ViStatus readCall(ViSession session, ViPBuf buffer, ViUInt32 count, ViPUInt32 got,
                      Operation operation, ReadOnTurn readUnderTurn);

    using Held = std::unique_lock<std::mutex>;

    // The session, held for the call, with its settings as they were when the call began, or
    // the status a handle that is none gets.
    struct Target {
        ViStatus status = VI_SUCCESS;
        std::shared_ptr<InstrumentSession> session;
        SessionSettings settings;
        InjectedStatus injected;
    };
    Target instrumentSession(const Held& held, ViSession session, Operation operation);
    // As instrumentSession, and refused while another session holds a lock on the resource.
    Target unlockedSession(ViSession session, Operation operation);
    // The session's events, made on first use; the status when its events cannot be had.
    struct EventsTarget {
        Target target;
        std::shared_ptr<SessionEvents> events;
    };
    EventsTarget sessionEvents(ViSession session, ViEventType type, Operation operation, bool make);
    ViStatus watchFollows(InstrumentSession& session, SessionEvents& events, ViStatus status);
    void deliver(ViSession session, const SessionEvents::Event& event,
                 const std::vector<SessionEvents::Handler>& handlers);

    ViStatus acquireLock(Held& held, InstrumentSession& session, ViAccessMode type,
                         std::chrono::milliseconds timeout, const char* requestedKey);
    // One hold of the type goes; true when it was the session's last of that type.
    static bool releaseLock(InstrumentSession& session, ViAccessMode type);
    static bool lockedOut(const InstrumentSession& session);
    static ViAccessMode lockState(const InstrumentSession& session);

    // Jobs: made at a session's first, run on its job thread; ended with the session.
    std::shared_ptr<IoJobs> sessionJobs(const std::shared_ptr<InstrumentSession>& session);
    IoJobs::Outcome runJob(InstrumentSession& session, const IoJobs::Job& job,
                           std::vector<char>& received);
    ViStatus submitJob(ViSession session, Operation operation, void* buffer, ViUInt32 count,
                       ViPJobId jobId);
    static void endJobs(InstrumentSession& session);
    // The first `length` bytes viBufWrite held back, sent (END as asked) and gone from the
    // buffer (all of it when the write failed); `sent` is what went out. The caller holds the
    // I/O turn.
    static ViStatus sendWriteBuffer(InstrumentSession& session, const SessionSettings& settings,
                                    std::size_t length, bool endOfMessage, std::string& sent);

    std::mutex m_mutex;
    unsigned m_keysMade = 0;
    std::vector<std::unique_ptr<Transport>> m_transports;
    LogVariable m_logVariable;
    AliasSource m_aliases;
    HandleTable m_handles; // under m_mutex
};
