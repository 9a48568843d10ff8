// Every open resource manager, instrument session and find list, by handle. The table itself is
// guarded by the server's lock; what a call needs for its I/O it holds by shared pointer, so a
// close from another thread never frees it under the call.
#pragma once

#include "call_under_way.h"
#include "io_completion.h"
#include "receive_buffer.h"
#include "session_events.h"
#include "transport.h"
#include "visa_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One transport's bus in one resource manager.
struct ManagerBus {
    const Transport* transport = nullptr;
    std::shared_ptr<Bus> bus;
    // Searches and opens on this bus take turns; no other bus, and no other call, waits for
    // them.
    std::mutex mutex;
};

struct ResourceManager {
    // One per transport, in the server's fixed order; set when it is made, then only read.
    std::vector<std::unique_ptr<ManagerBus>> buses;
    std::vector<ViObject> children; // sessions and find lists, in opening order
    bool closed = false;
    // The aliases its names may be given as, as configured when it was opened.
    std::shared_ptr<const ResourceAliases> aliases = nullptr;
    const ResourceAliases& nameAliases() const { return aliases ? *aliases : noAliases(); }

    // A fault its buses inject into a call on the manager, its find lists or a close: each
    // is asked, in order, and the first one's fault is the call's.
    InjectedStatus injectedFault(Operation operation) const
    {
        InjectedStatus first;
        for (const std::unique_ptr<ManagerBus>& entry : buses) {
            const InjectedStatus injected = entry->bus->injectedFault(operation);
            if (!first.status) {
                first = injected;
            }
        }
        return first;
    }
};

// What a session's attributes set.
struct SessionSettings {
    std::chrono::milliseconds timeout = benchtalk::kDefaultIoTimeout; // kWaitForever: infinite
    char termChar = '\n';
    bool termCharEnabled = false;
    bool sendEnd = true;
    bool suppressEnd = false;
    std::uint64_t userData = 0;
    std::uint32_t maxQueueLength = 50; // events; fixed once any is enabled
    // The formatted-I/O buffers (viSetBuf, VI_ATTR_RD/WR_BUF_OPER_MODE).
    std::uint32_t readBufferSize = 4096;
    std::uint32_t writeBufferSize = 4096;
    bool readFlushOnAccess = false;  // VI_FLUSH_ON_ACCESS, else VI_FLUSH_DISABLE
    bool writeFlushOnAccess = false; // VI_FLUSH_ON_ACCESS, else VI_FLUSH_WHEN_FULL
};

// The locks one session holds on its resource; they go when the session is closed.
struct LockHold {
    unsigned exclusive = 0; // nesting counts
    unsigned shared = 0;
};

struct InstrumentSession;
class IoJobs;

// One instrument, shared by every session on it in any resource manager.
struct Resource {
    // Its sessions take turns at its I/O; held only across that, never across another's.
    std::mutex io;
    // The lock state, under the server's lock: who holds the exclusive lock, how many sessions
    // share the shared one, and its key.
    const InstrumentSession* exclusiveHolder = nullptr;
    unsigned sharedHolders = 0;
    std::string sharedKey;
    // Woken whenever a lock on it is released, so a waiting viLock or viOpen can look again.
    std::condition_variable_any lockReleased;
    // Under io: counts the writes and clears that made a device which drops the unread rest of
    // an answer drop it, so that no session serves what it read ahead of that answer.
    std::uint64_t outputDropped = 0;
};

struct InstrumentSession {
    InstrumentSession() = default;
    InstrumentSession(const InstrumentSession&) = delete;
    InstrumentSession& operator=(const InstrumentSession&) = delete;
    // Its handlers stop before its connection goes.
    ~InstrumentSession()
    {
        if (events) {
            events->close();
        }
    }

    ViSession manager = VI_NULL;
    // Before the connection, so that the connection goes first: it may use its bus.
    std::shared_ptr<Bus> bus;
    std::shared_ptr<Resource> resource;
    // Made at its first event call, under the server's lock; before the connection, which
    // may tell it of requests until it goes.
    std::shared_ptr<SessionEvents> events;
    std::unique_ptr<InstrumentConnection> connection;
    InstrumentDescription description; // as the connection gave it at open
    SessionSettings settings;          // under the server's lock
    LockHold lock;                     // under the server's lock
    ReceiveBuffer pending;             // under the resource's I/O lock
    std::atomic<bool> closed = false;  // set once by viClose, under the server's lock
    CallUnderWay call;                 // the bus call it has under way, for viTerminate

    // Asynchronous reads and writes and the formatted-I/O write buffer (visa_server_async.cpp,
    // visa_server_buffers.cpp).
    std::shared_ptr<IoJobs> jobs; // made at the first job, under the server's lock
    std::string writeBuffer;      // what viBufWrite holds back; under the resource's I/O lock
};

struct FindList {
    ViSession manager = VI_NULL;
    std::vector<std::string> names;
    std::size_t next = 1; // the first match went out with viFindRsrc
};

// What viWaitOnEvent or a handler is given: an event of a session, until closed with viClose.
struct EventContext {
    ViSession manager = VI_NULL;
    ViEventType type = 0;
    IoCompletion completion; // an I/O completion's attributes
};

class HandleTable {
  public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    // Closes what the program left open, so instruments are released at exit too.
    ~HandleTable();

    ViSession addManager(std::shared_ptr<ResourceManager> manager);
    // The session joins the resource its lock key names (made on first use).
    ViSession addSession(ViSession manager, std::shared_ptr<InstrumentSession> session,
                         const std::string& lockKey);
    ViFindList addFindList(ViSession manager, std::vector<std::string> names);
    ViEvent addEventContext(ViSession manager, ViEventType type,
                            const IoCompletion& completion = {});

    std::shared_ptr<ResourceManager> manager(ViObject handle) const;
    InstrumentSession* session(ViObject handle) const;
    std::shared_ptr<InstrumentSession> sharedSession(ViObject handle) const;
    FindList* findList(ViObject handle);
    const EventContext* eventContext(ViObject handle) const;

    // The resource manager a handle of any kind belongs to.
    ResourceManager* owner(ViObject handle) const;

    // Ends the object; a resource manager takes its sessions and find lists with it. The
    // sessions ended are added to `ended`, for the caller to interrupt and drop outside the
    // lock, and a manager ended goes to `endedManager`, if given, since freeing it frees its
    // buses, which may talk to the system. False for a handle that is not open.
    bool close(ViObject handle, std::vector<std::shared_ptr<InstrumentSession>>& ended,
               std::shared_ptr<ResourceManager>* endedManager = nullptr);

  private:
    ViObject newHandle();
    bool isOpen(ViObject handle) const;
    void adopt(ViSession manager, ViObject child);
    void endSession(InstrumentSession& session);

    ViObject m_lastHandle = kFirstHandle - 1;
    std::unordered_map<ViObject, std::shared_ptr<ResourceManager>> m_managers;
    std::unordered_map<ViObject, std::shared_ptr<InstrumentSession>> m_sessions;
    std::unordered_map<ViObject, FindList> m_findLists;
    std::unordered_map<ViObject, EventContext> m_eventContexts;
    // By lock key; an entry outlives its sessions only as an expired pointer.
    std::unordered_map<std::string, std::weak_ptr<Resource>> m_resources;

    // Well apart from small integers, so a slot number passed as a session is caught.
    static constexpr ViObject kFirstHandle = 0x1001;
};
