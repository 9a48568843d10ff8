// What the core calls that reach the instrument do: write, read, the status byte, and the
// actions (trigger, clear, remote and local).
#include "device_bank.h"

#include "vxi11_numbers.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::size_t kMaxReply = 64U << 20; // a read's answer at most, whatever it asked
// These two bits are ORed into the status byte by readStatusByte, from state the bank keeps
// outside the instrument.
constexpr std::uint8_t kMessageAvailable = 0x10;
constexpr std::uint8_t kRequestService = 0x40;
constexpr std::uint8_t kRenControl = 160;
constexpr std::uint8_t kGoToLocal = 161;
constexpr std::uint8_t kLocalLockout = 162;
// The trailing space is part of the match, and what follows it is the fault's name.
constexpr std::string_view kFaultCommand = "SERVERFAULT ";

} // namespace

// Collects the bytes of successive writes in the link and hands the instrument one message when
// END arrives. Nothing is stored until access is granted, so a write that fails leaves the
// collected message as it was.
std::uint32_t DeviceBank::write(std::int32_t linkId, std::uint32_t flags, Milliseconds,
                                Milliseconds lockTimeout, const std::string& data)
{
    Lock lock(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return vxi11::kInvalidLinkIdentifier;
    }
    // A limit of 0 or 0xFFFFFFFF turns the check off. With 1024, a write of 1024 bytes passes and
    // one of 1025 is refused; the limit is on each write, not on the collected message.
    if (m_maxRecvSize >= 1 && m_maxRecvSize < 0xFFFFFFFFU && data.size() > m_maxRecvSize) {
        return vxi11::kParameterError; // more than create_link said this device takes
    }
    ++link->callsInProgress;
    const std::uint32_t error = waitForAccess(lock, *link, linkId, flags, lockTimeout);
    --link->callsInProgress;
    link->abortRequested = false;
    if (error != vxi11::kNoError) {
        return error;
    }
    // For example "*ID" without END and then "N?\n" with END reach the instrument as "*IDN?".
    link->message += data;
    if ((flags & vxi11::kEnd) == 0) {
        return vxi11::kNoError;
    }
    // Leaves the link's buffer empty, so the next write starts a new message whichever way this
    // one goes.
    std::string message = std::exchange(link->message, {});
    // The terminator, and a carriage return before it: white space to an IEEE 488.2 parser.
    if (message.ends_with('\n')) {
        message.pop_back();
    }
    if (message.ends_with('\r')) {
        message.pop_back();
    }
    // Kept from the instrument and armed on this link alone, for takeFaults to collect when a
    // later call names the link.
    if (message.starts_with(kFaultCommand)) {
        link->faults.arm(std::string_view(message).substr(kFaultCommand.size()));
        return vxi11::kNoError;
    }
    link->device->instrument.onMessage(message);
    // Raised under the mutex and before the notification, so the housekeeper sees the change and
    // looks at the due times again.
    ++m_changes;
    noteServiceRequests(*link->device);
    m_changed.notify_all();
    return vxi11::kNoError;
}

DeviceBank::ReadResult DeviceBank::read(std::int32_t linkId, std::uint32_t requestSize,
                                        std::uint32_t flags, char termChar, Milliseconds ioTimeout,
                                        Milliseconds lockTimeout)
{
    Lock lock(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return {vxi11::kInvalidLinkIdentifier, 0, {}};
    }
    // Set before the wait for the lock, which therefore uses up I/O time: with a timeout of 2000
    // ms and 1500 ms spent on the lock, 500 ms remain for the answer.
    const auto deadline = Clock::now() + ioTimeout;
    ++link->callsInProgress;
    std::uint32_t error = waitForAccess(lock, *link, linkId, flags, lockTimeout);
    Device& device = *link->device;
    if (error == vxi11::kNoError) {
        // A busy instrument answers when its operation completes; one with nothing to say,
        // never.
        const bool ready = m_changed.wait_until(lock, deadline, [&] {
            // While an operation is under way even bytes already pending are held back. A due time
            // that has passed no longer counts as busy.
            const auto due = device.instrument.operationDue();
            const bool busy = due && *due > Clock::now();
            return link->abortRequested || link->destroyed || m_stopping ||
                   (!busy && (!device.pending.empty() || device.instrument.hasOutput()));
        });
        error = link->abortRequested                      ? vxi11::kAbort
                : !ready || link->destroyed || m_stopping ? vxi11::kIoTimeout
                                                          : vxi11::kNoError;
    }
    // Both waits are over and the mutex stays held to the end, so no abort or other read can come
    // between the pieces of the answer.
    --link->callsInProgress;
    link->abortRequested = false;
    if (error != vxi11::kNoError) {
        return {error, 0, {}};
    }

    ReadResult result;
    const std::size_t wanted = std::min<std::size_t>(requestSize, kMaxReply);
    const bool termCharOn = (flags & vxi11::kTermCharSet) != 0;
    // Bytes left by an earlier read go out before new ones are taken. A request for 0 bytes skips
    // the loop and ends with the request count reason alone.
    while (result.data.size() < wanted) {
        if (device.pending.empty()) {
            auto piece = device.instrument.takeBytes(wanted - result.data.size());
            // An empty piece that ends the message is still used, as it carries the END.
            if (piece.bytes.empty() && !piece.endOfMessage) {
                break; // the rest never comes
            }
            if (!termCharOn) { // no more than asked for, and nothing can cut it: all this read's
                if (result.data.empty()) {
                    result.data = std::move(piece.bytes);
                } else {
                    result.data += piece.bytes;
                }
                if (piece.endOfMessage) {
                    result.reason |= vxi11::kReasonEnd;
                    break;
                }
                continue;
            }
            // The whole piece is parked here, because a termination character may cut it and the
            // rest belongs to the next read.
            device.pending = std::move(piece.bytes);
            device.pendingEnd = piece.endOfMessage;
        }
        std::size_t count = std::min(device.pending.size(), wanted - result.data.size());
        bool atTermChar = false;
        if (termCharOn) {
            const std::size_t at = device.pending.find(termChar);
            // When the character is absent, find gives npos, which is never below count. With
            // "ab\ncd" pending, 10 bytes wanted and '\n' as the character, at is 2 and count 3:
            // "ab\n" is returned and "cd" stays.
            if (at < count) {
                count = at + 1;
                atTermChar = true;
            }
        }
        result.data.append(device.pending, 0, count);
        device.pending.erase(0, count);
        // END is reported only with the message's last byte; until then pendingEnd waits for a
        // later read.
        if (device.pending.empty() && device.pendingEnd) {
            device.pendingEnd = false;
            result.reason |= vxi11::kReasonEnd;
        }
        if (atTermChar) {
            result.reason |= vxi11::kReasonTermChar;
        }
        if ((result.reason & (vxi11::kReasonEnd | vxi11::kReasonTermChar)) != 0) {
            break;
        }
    }
    // Compared with the size asked for, not the capped one, so an answer cut at kMaxReply does not
    // claim to be complete. This reason can join the others.
    if (result.data.size() == requestSize) {
        result.reason |= vxi11::kReasonRequestCount;
    }
    noteServiceRequests(device);
    return result;
}

DeviceBank::StatusResult DeviceBank::readStatusByte(std::int32_t linkId, std::uint32_t flags,
                                                    Milliseconds lockTimeout)
{
    Lock lock(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return {vxi11::kInvalidLinkIdentifier, 0};
    }
    ++link->callsInProgress;
    const std::uint32_t error = waitForAccess(lock, *link, linkId, flags, lockTimeout);
    --link->callsInProgress;
    link->abortRequested = false;
    if (error != vxi11::kNoError) {
        return {error, 0};
    }
    Device& device = *link->device;
    // Pending bytes have already left the instrument, so the bank reports them itself. With bytes
    // pending and a request unpolled, the two bits add 0x50 to the first poll and 0x10 to the
    // second.
    const std::uint8_t pendingBit = device.pending.empty() ? 0 : kMessageAvailable;
    // The poll reads RQS once and clears it, as a serial poll does.
    const std::uint8_t requestBit =
        std::exchange(device.requestUnpolled, false) ? kRequestService : 0;
    return {vxi11::kNoError,
            static_cast<std::uint8_t>(device.instrument.serialPoll() | pendingBit | requestBit)};
}

std::uint32_t DeviceBank::act(std::int32_t linkId, Action action, std::uint32_t flags,
                              Milliseconds lockTimeout)
{
    Lock lock(m_mutex);
    const auto link = linkFor(linkId);
    if (!link) {
        return vxi11::kInvalidLinkIdentifier;
    }
    ++link->callsInProgress;
    const std::uint32_t error = waitForAccess(lock, *link, linkId, flags, lockTimeout);
    --link->callsInProgress;
    link->abortRequested = false;
    if (error != vxi11::kNoError) {
        return error;
    }
    Device& device = *link->device;
    switch (action) {
    case Action::Trigger:
        device.instrument.onTrigger();
        break;
    // Drops the output on its way to any link of the device, but only this link's unfinished
    // message.
    case Action::Clear:
        device.instrument.clear();
        device.pending.clear();
        device.pendingEnd = false;
        link->message.clear();
        break;
    case Action::Remote:
    case Action::RemoteEnableOn:
        device.instrument.onRemoteRequest(kRenControl, 1);
        break;
    case Action::Local:
        device.instrument.onRemoteRequest(kGoToLocal, 0);
        break;
    case Action::LocalLockout:
        device.instrument.onRemoteRequest(kLocalLockout, 0);
        break;
    case Action::RemoteEnableOff:
        device.instrument.onRemoteRequest(kRenControl, 0);
        break;
    }
    // Shared by all the actions: requests they raised are queued, and waiting reads test their
    // condition again.
    noteServiceRequests(device);
    m_changed.notify_all();
    return vxi11::kNoError;
}
