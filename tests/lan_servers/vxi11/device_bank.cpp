// The device bank's links, locks, aborts and service requests, and its housekeeper.
#include "device_bank.h"

#include "device_names.h"
#include "vxi11_numbers.h"

#include <utility>

// The housekeeper starts running inside the initializer list. It is the last member declared, so
// the mutex, the condition and the maps it uses are built before it; a member declared after it
// would not be.
DeviceBank::DeviceBank(std::uint32_t maxRecvSize)
    : m_maxRecvSize(maxRecvSize), m_housekeeper([this] { housekeeping(); })
{
}

// The flag has to be set before the join, since the housekeeper's loop ends only on m_stopping.
// Only that thread is joined here: threads inside other calls must have left the bank before it is
// destroyed.
DeviceBank::~DeviceBank()
{
    stop();
    m_housekeeper.join();
}

void DeviceBank::stop()
{
    {
        // Set under the mutex so that a waiter that has just tested its condition and is about to
        // sleep cannot miss the notification.
        const std::lock_guard guard(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
}

std::uint32_t DeviceBank::maxRecvSize() const
{
    const std::lock_guard guard(m_mutex);
    return m_maxRecvSize;
}

void DeviceBank::setMaxRecvSize(std::uint32_t size)
{
    const std::lock_guard guard(m_mutex);
    m_maxRecvSize = size;
}

bool DeviceBank::armFault(std::string_view name)
{
    const std::lock_guard guard(m_mutex);
    return m_serverFaults.arm(name);
}

// Exchanging with an empty set disarms what is returned, so an armed fault serves one call. The
// server's own faults are taken even when the link is unknown; the link's are merged into them.
ServerFaults DeviceBank::takeFaults(std::optional<std::int32_t> linkId)
{
    const std::lock_guard guard(m_mutex);
    ServerFaults faults = std::exchange(m_serverFaults, ServerFaults{});
    if (linkId) {
        if (const auto found = m_links.find(*linkId); found != m_links.end()) {
            faults.merge(std::exchange(found->second->faults, ServerFaults{}));
        }
    }
    if (std::exchange(faults.truncateInterrupt, false)) {
        m_truncateNextInterrupt = true; // the fault is the next interrupt's, not this call's
    }
    return faults;
}

std::shared_ptr<DeviceBank::Device> DeviceBank::deviceNamed(const std::string& name)
{
    const std::optional<std::string> key = canonicalDeviceName(name);
    if (!key) {
        return nullptr;
    }
    // The first use of a name inserts a null entry, filled just below. No code here erases a
    // device, so its state and output outlast its links, and links opened with the same name share
    // one instrument.
    auto& device = m_devices[*key];
    if (!device) {
        device =
            std::make_shared<Device>("BenchTalk,VXI-11 emulated instrument," + *key + ",1.0\n");
    }
    return device;
}

std::shared_ptr<DeviceBank::Link> DeviceBank::linkFor(std::int32_t linkId)
{
    const auto found = m_links.find(linkId);
    return found == m_links.end() ? nullptr : found->second;
}

bool DeviceBank::linkExists(std::int32_t linkId)
{
    const std::lock_guard guard(m_mutex);
    return m_links.contains(linkId);
}

DeviceBank::LinkResult DeviceBank::createLink(ConnectionId connection, const std::string& device,
                                              bool lockDevice, Milliseconds lockTimeout,
                                              bool refuseLock)
{
    // The new link enters m_links only at the end. While takeLock waits, abort, destroyLink and
    // dropConnection cannot find it, so that wait ends by a free lock, the timeout or stop().
    Lock lock(m_mutex);
    auto found = deviceNamed(device);
    if (!found) {
        return {vxi11::kDeviceNotAccessible, 0};
    }
    auto link = std::make_shared<Link>();
    link->connection = connection;
    link->device = std::move(found);
    // Taken before the wait, which releases the mutex: another createLink may run meanwhile and
    // needs a different number. A refused creation still uses up its number, so ids can have gaps.
    const std::int32_t linkId = m_nextLinkId++;
    if (lockDevice) {
        if (refuseLock) {
            return {vxi11::kDeviceLockedByAnotherLink, 0};
        }
        const std::uint32_t error = takeLock(lock, *link, linkId, Clock::now() + lockTimeout);
        if (error != vxi11::kNoError) {
            return {error, 0};
        }
    }
    m_links[linkId] = std::move(link);
    return {vxi11::kNoError, linkId};
}

// Called with the mutex held. Calls still waiting on the link keep it alive through their own
// shared_ptr and end when they see `destroyed`; the notification also wakes other links waiting
// for the lock that was just freed.
void DeviceBank::releaseLocks(std::int32_t linkId, Link& link)
{
    link.destroyed = true;
    if (link.device->lockOwner == linkId) {
        link.device->lockOwner.reset();
    }
    m_changed.notify_all();
}

std::uint32_t DeviceBank::destroyLink(std::int32_t linkId)
{
    const std::lock_guard guard(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return vxi11::kInvalidLinkIdentifier;
    }
    releaseLocks(linkId, *link);
    m_links.erase(linkId);
    return vxi11::kNoError;
}

void DeviceBank::dropConnection(ConnectionId connection)
{
    const std::lock_guard guard(m_mutex);
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (it->second->connection == connection) {
            // Must come before the erase, which invalidates the iterator it reads from.
            releaseLocks(it->first, *it->second);
            it = m_links.erase(it);
        } else {
            ++it;
        }
    }
    // Interrupts already queued hold their own reference to the sink, so they are still sent after
    // this.
    m_interrupts.erase(connection);
}

// Takes the device's lock for the link, waiting until `until`. The condition is tested before any
// sleep, so a deadline of now makes one attempt. A link that already owns the lock is granted it
// again, but nothing is counted: one unlock frees it. An abort wins over a grant that arrives at
// the same moment.
std::uint32_t DeviceBank::takeLock(Lock& lock, Link& link, std::int32_t linkId,
                                   Clock::time_point until)
{
    Device& device = *link.device;
    const bool granted = m_changed.wait_until(lock, until, [&] {
        return !device.lockOwner || device.lockOwner == linkId || link.abortRequested ||
               link.destroyed || m_stopping;
    });
    if (link.abortRequested) {
        return vxi11::kAbort;
    }
    if (!granted || link.destroyed) {
        return vxi11::kDeviceLockedByAnotherLink;
    }
    device.lockOwner = linkId;
    return vxi11::kNoError;
}

// Only checks for access, never takes the lock. The mutex is held again on return, so the answer
// stays true until the caller next waits or lets go of it.
std::uint32_t DeviceBank::waitForAccess(Lock& lock, Link& link, std::int32_t linkId,
                                        std::uint32_t flags, Milliseconds lockTimeout)
{
    Device& device = *link.device;
    const auto free = [&] {
        return !device.lockOwner || device.lockOwner == linkId || link.abortRequested ||
               link.destroyed || m_stopping;
    };
    if ((flags & vxi11::kWaitLock) == 0) {
        return free() ? vxi11::kNoError : vxi11::kDeviceLockedByAnotherLink;
    }
    const bool granted = m_changed.wait_for(lock, lockTimeout, free);
    if (link.abortRequested) {
        return vxi11::kAbort;
    }
    return granted && !link.destroyed ? vxi11::kNoError : vxi11::kDeviceLockedByAnotherLink;
}

std::uint32_t DeviceBank::lock(std::int32_t linkId, std::uint32_t flags, Milliseconds lockTimeout,
                               bool refuse)
{
    Lock lock(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return vxi11::kInvalidLinkIdentifier;
    }
    if (refuse) {
        return vxi11::kDeviceLockedByAnotherLink;
    }
    const auto until = (flags & vxi11::kWaitLock) != 0 ? Clock::now() + lockTimeout : Clock::now();
    // The wait lets go of the mutex, and abort() marks only links with a call counted here. The
    // mark is cleared afterwards so that it does not end the link's next call.
    ++link->callsInProgress;
    const std::uint32_t error = takeLock(lock, *link, linkId, until);
    --link->callsInProgress;
    link->abortRequested = false;
    return error;
}

std::uint32_t DeviceBank::unlock(std::int32_t linkId)
{
    const std::lock_guard guard(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return vxi11::kInvalidLinkIdentifier;
    }
    // An empty owner differs from every id, so a device nobody has locked gives the same error as
    // one locked by another link.
    if (link->device->lockOwner != linkId) {
        return vxi11::kNoLockHeldByThisLink;
    }
    link->device->lockOwner.reset();
    m_changed.notify_all();
    return vxi11::kNoError;
}

std::uint32_t DeviceBank::enableServiceRequests(std::int32_t linkId, bool enable,
                                                std::string handle)
{
    const std::lock_guard guard(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return vxi11::kInvalidLinkIdentifier;
    }
    link->serviceRequests = enable;
    link->handle = std::move(handle);
    return vxi11::kNoError;
}

std::uint32_t DeviceBank::abort(std::int32_t linkId)
{
    const std::lock_guard guard(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return vxi11::kInvalidLinkIdentifier;
    }
    // With no call in progress the abort succeeds but leaves no mark; otherwise the next call on
    // the link would end with kAbort.
    if (link->callsInProgress > 0) {
        link->abortRequested = true;
        m_changed.notify_all();
    }
    return vxi11::kNoError;
}

std::uint32_t DeviceBank::attachInterrupts(ConnectionId connection,
                                           std::shared_ptr<InterruptSink> sink)
{
    const std::lock_guard guard(m_mutex);
    // The first channel stays in place; a second must wait for detachInterrupts or the end of the
    // connection.
    if (m_interrupts.contains(connection)) {
        return vxi11::kChannelAlreadyEstablished;
    }
    m_interrupts[connection] = std::move(sink);
    return vxi11::kNoError;
}

std::uint32_t DeviceBank::detachInterrupts(ConnectionId connection)
{
    const std::lock_guard guard(m_mutex);
    return m_interrupts.erase(connection) == 1 ? vxi11::kNoError : vxi11::kChannelNotEstablished;
}

// Under the lock, after anything that can change the status byte: a request that has just
// arisen goes to every link of the device that enabled them, on its connection's channel.
void DeviceBank::noteServiceRequests(Device& device)
{
    if (!device.instrument.takeServiceRequest()) {
        return;
    }
    // Set even when no link has enabled requests, so that a status byte poll still shows the
    // request.
    device.requestUnpolled = true;
    for (const auto& [linkId, link] : m_links) {
        if (link->device.get() != &device || !link->serviceRequests) {
            continue;
        }
        if (const auto sink = m_interrupts.find(link->connection); sink != m_interrupts.end()) {
            // The truncation goes to the first interrupt queued only. With links 2 and 5 both
            // enabled and connected, link 2's is cut and link 5's goes out whole, as the map runs
            // in id order.
            m_outgoingInterrupts.push_back(
                {sink->second, link->handle, std::exchange(m_truncateNextInterrupt, false)});
        }
    }
    m_changed.notify_all();
}

// Each round sleeps until the earliest operation is due, completes what it can, then sends the
// queued interrupts. With operations due in 50 and 200 ms it wakes for the first, and the next
// round picks the second.
void DeviceBank::housekeeping()
{
    Lock lock(m_mutex);
    while (!m_stopping) {
        std::optional<Clock::time_point> due;
        for (const auto& [name, device] : m_devices) {
            if (const auto when = device->instrument.operationDue();
                when && (!due || *when < *due)) {
                due = when;
            }
        }
        // A write raises m_changes, which ends the sleep so that the due times are read again.
        // Without it, a housekeeper sleeping for 500 ms would be late for a new operation due in
        // 20 ms.
        const std::uint64_t changes = m_changes;
        const auto woken = [&] {
            return m_stopping || !m_outgoingInterrupts.empty() || m_changes != changes;
        };
        if (due) {
            m_changed.wait_until(lock, *due, woken);
        } else {
            m_changed.wait(lock, woken);
        }
        for (const auto& [name, device] : m_devices) {
            if (device->instrument.operationDue()) {
                device->instrument.completeOperations(Clock::now());
                // Still due means the operation is not over yet. Once it is, reads waiting on the
                // busy instrument must be woken to test it again.
                if (!device->instrument.operationDue()) {
                    noteServiceRequests(*device);
                    m_changed.notify_all();
                }
            }
        }
        while (!m_outgoingInterrupts.empty()) {
            // Moved out before the mutex is released, because other threads may push to the queue
            // during the send. The local copy also keeps the sink alive if its channel is detached
            // meanwhile, and a slow peer holds up no call on the bank.
            Interrupt next = std::move(m_outgoingInterrupts.front());
            m_outgoingInterrupts.pop_front();
            lock.unlock();
            next.sink->sendServiceRequest(next.handle, next.truncated);
            lock.lock();
        }
    }
}
