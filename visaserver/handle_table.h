// Every open resource manager, instrument session and find list, by handle.
#pragma once

#include "transport.h"
#include "visa_types.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ResourceManager {
    std::unique_ptr<Bus> bus;
    std::vector<ViObject> children; // sessions and find lists, in opening order
};

// What a session's attributes set.
struct SessionSettings {
    std::chrono::milliseconds timeout = benchtalk::kDefaultIoTimeout; // kWaitForever: infinite
    char termChar = '\n';
    bool termCharEnabled = false;
    bool sendEnd = true;
    bool suppressEnd = false;
    std::uint64_t userData = 0;
};

// Bytes the bus has delivered that no read has taken yet: formatted and raw reads share them.
struct ReceiveBuffer {
    std::string bytes;
    bool endAfter = false;   // the END indicator came with the last of them
    bool midMessage = false; // the last read stopped before the message's END
};

// The locks one session holds on its resource; they go when the session is closed.
struct LockHold {
    unsigned exclusive = 0; // nesting counts
    unsigned shared = 0;
    std::string sharedKey;
};

struct InstrumentSession {
    ViSession manager = VI_NULL;
    std::unique_ptr<InstrumentConnection> connection;
    InstrumentDescription description;
    std::string lockKey; // the same for every session on one resource, in any manager
    SessionSettings settings;
    ReceiveBuffer pending;
    LockHold lock;
};

struct FindList {
    ViSession manager = VI_NULL;
    std::vector<std::string> names;
    std::size_t next = 1; // the first match went out with viFindRsrc
};

class HandleTable {
  public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    // Closes what the program left open, so instruments are released at exit too.
    ~HandleTable();

    ViSession addManager(std::unique_ptr<Bus> bus);
    ViSession addSession(ViSession manager, std::unique_ptr<InstrumentConnection> connection);
    ViFindList addFindList(ViSession manager, std::vector<std::string> names);

    ResourceManager* manager(ViObject handle);
    InstrumentSession* session(ViObject handle);
    FindList* findList(ViObject handle);

    // Every open session on the resource a lock key names, the given one included.
    std::vector<InstrumentSession*> sessionsOn(const std::string& lockKey);

    // The resource manager a handle of any kind belongs to.
    ResourceManager* owner(ViObject handle);

    // Ends the object; a resource manager takes its sessions and find lists with it, before
    // its bus. False for a handle that is not open.
    bool close(ViObject handle);

  private:
    ViObject newHandle();
    bool isOpen(ViObject handle) const;
    void adopt(ViSession manager, ViObject child);

    ViObject m_lastHandle = kFirstHandle - 1;
    std::map<ViObject, ResourceManager> m_managers;
    std::map<ViObject, InstrumentSession> m_sessions;
    std::map<ViObject, FindList> m_findLists;

    // Well apart from small integers, so a slot number passed as a session is caught.
    static constexpr ViObject kFirstHandle = 0x1001;
};
