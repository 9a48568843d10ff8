/*
 * Runs the USBTMC control requests as short sequences over the bus calls in UsbtmcPipes. Requests
 * go out through classRequest; the clear and both aborts send an initiating request, then poll in
 * awaitStatus, which may call drainBulkIn between polls, and end with whatever endpoint cleanup
 * they need. Failed transfers, short answers and refusals end in a logged line and a VISA status
 * that the caller gets back unchanged. The one result kept between calls is the capabilities
 * answer, so readCapabilities has to run before usb488Capabilities can report anything. No lock is
 * taken here.
 */
#include "usbtmc_control.h"

#include "usbtmc_log.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace usbtmc {

namespace {

// Class requests: to the interface (0xA1) or to an endpoint (0xA2), device to host.
constexpr std::uint8_t kToInterface = 0xA1;
constexpr std::uint8_t kToEndpoint = 0xA2;
constexpr std::uint8_t kInitiateAbortBulkOut = 1;
constexpr std::uint8_t kCheckAbortBulkOutStatus = 2;
constexpr std::uint8_t kInitiateAbortBulkIn = 3;
constexpr std::uint8_t kCheckAbortBulkInStatus = 4;
constexpr std::uint8_t kInitiateClear = 5;
constexpr std::uint8_t kCheckClearStatus = 6;
constexpr std::uint8_t kGetCapabilities = 7;
constexpr std::uint8_t kReadStatusByte = 128;

constexpr std::uint8_t kStatusSuccess = 0x01;
// The one status that makes awaitStatus ask again; any other value ends the polling and is left to
// the caller to judge.
constexpr std::uint8_t kStatusPending = 0x02;
// In answer to an initiating abort request this gets a branch of its own, apart from other
// refusals: there is no transfer to abort.
constexpr std::uint8_t kStatusFailed = 0x80;

// The pause between two polls of a pending clear or abort.
constexpr auto kPollInterval = std::chrono::milliseconds{1};
// A device that keeps sending full packets is not drained for ever (the kernel's bound too).
constexpr int kMostDrainReads = 100;

// GET_CAPABILITIES: the USB488 interface capabilities byte and its bits.
constexpr std::size_t kUsb488InterfaceCapabilities = 14;
constexpr std::uint8_t kAcceptsTrigger = 0x01;
constexpr std::uint8_t kAcceptsRemoteLocal = 0x02;
constexpr std::uint8_t kIs4882 = 0x04;

} // namespace

// Each bit is tested alone, so unknown bits are ignored: 0x05 gives trigger and ieee4882 but not
// remoteLocal.
Usb488Capabilities usb488CapabilitiesFromBits(std::uint8_t bits)
{
    return {(bits & kAcceptsTrigger) != 0, (bits & kAcceptsRemoteLocal) != 0,
            (bits & kIs4882) != 0};
}

// The pipes are kept by reference and must outlive this object; the interface description is
// copied.
UsbtmcControl::UsbtmcControl(UsbtmcPipes& pipes, const UsbtmcInterface& interface)
    : m_pipes(pipes), m_interface(interface)
{
}

// For a transfer that itself failed: the pipe error decides the VISA status, and the road's own
// cause goes into the log beside it.
ViStatus UsbtmcControl::failed(const char* step, std::string_view reason, const PipeResult& result)
{
    const ViStatus status = statusOf(result.error);
    logFailure(m_interface.name, step, reason, m_pipes.causeKind(), result.cause, status);
    return status;
}

// For a transfer that worked but whose answer said no, so there is no pipe error or cause to log
// and the status is plain VI_ERROR_IO.
ViStatus UsbtmcControl::refused(const char* step)
{
    logFailure(m_interface.name, step, "refused", {}, {}, VI_ERROR_IO);
    return VI_ERROR_IO;
}

// Callers come here both for a failed transfer and for one with too few bytes; the pipe result
// tells the two apart, so a time-out keeps its own status instead of becoming an I/O error.
ViStatus UsbtmcControl::noAnswer(const char* step, const PipeResult& result)
{
    if (!result.ok()) {
        return failed(step, "no answer", result);
    }
    logFailure(m_interface.name, step, "answer too short", {}, {}, VI_ERROR_IO);
    return VI_ERROR_IO;
}

PipeResult UsbtmcControl::classRequest(std::uint8_t requestType, std::uint8_t request,
                                       std::uint16_t value, std::uint16_t index,
                                       std::span<std::uint8_t> answer, const Deadline& deadline)
{
    PipeResult result = m_pipes.control(requestType, request, value, index, answer, deadline);
    // An unplugged device can show up as a general I/O error. Only then is the device asked after,
    // so a time-out or any other error passes through as it came.
    if (result.error == PipeError::Io && m_pipes.deviceGone()) {
        result.error = PipeError::NoDevice;
    }
    return result;
}

// Returns VI_SUCCESS for any final status byte, even one that reports failure; the caller still
// has to compare it.
ViStatus UsbtmcControl::awaitStatus(const StatusCheck& check, const Deadline& deadline,
                                    bool& drained, std::uint8_t& status)
{
    std::array<std::uint8_t, 8> answer{};
    // The request asks for check.length bytes, which must not exceed the 8 of the array: the clear
    // asks for 2, the aborts for 8.
    const auto asked = std::span(answer).first(check.length);
    while (true) {
        const PipeResult result =
            classRequest(check.requestType, check.request, 0, check.index, asked, deadline);
        if (!result.ok() || result.transferred < check.least) {
            return noAnswer(check.step, result);
        }
        if (answer[0] != kStatusPending) {
            status = answer[0];
            return VI_SUCCESS;
        }
        // Tested after the answer, so the status is requested at least once and a final status is
        // accepted even if it arrives just as the time runs out.
        if (deadline.expired()) {
            return failed(check.step, "still pending at the deadline", {PipeError::Timeout, 0, {}});
        }
        // Bit 0 of a pending clear's or bulk-IN abort's status: data still queued on bulk-IN.
        if (check.drainsOnBit0 && (answer[1] & 0x01) != 0) {
            // The device may stay pending until its queued data is read, so reading takes the
            // place of the pause and the next poll follows at once. A failed drain does not end
            // the polling; it is only noted for the caller.
            drained = drainBulkIn(deadline) == VI_SUCCESS;
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
}

ViStatus UsbtmcControl::clear(const Deadline& deadline)
{
    // Requests to the interface carry its number as index; the abort requests carry the endpoint
    // address instead.
    const auto index = static_cast<std::uint16_t>(m_interface.interfaceNumber);
    std::array<std::uint8_t, 1> initiated{};
    const PipeResult result =
        classRequest(kToInterface, kInitiateClear, 0, index, initiated, deadline);
    if (!result.ok() || result.transferred < 1) {
        return noAnswer("INITIATE_CLEAR", result);
    }
    if (initiated[0] != kStatusSuccess) {
        return refused("INITIATE_CLEAR");
    }
    bool drained = true;
    std::uint8_t status = 0;
    const ViStatus checked =
        awaitStatus({kToInterface, kCheckClearStatus, index, 2, 1, "CHECK_CLEAR_STATUS", true},
                    deadline, drained, status);
    if (checked != VI_SUCCESS) {
        return checked;
    }
    // Done before the final status is judged, so the halt is cleared even when the device reports
    // that the clear failed.
    const PipeResult halt = m_pipes.clearHalt(m_interface.bulkOut);
    if (!halt.ok()) {
        return failed("clear halt on bulk-OUT", "refused", halt);
    }
    return status == kStatusSuccess ? VI_SUCCESS : refused("CHECK_CLEAR_STATUS");
}

ViStatus UsbtmcControl::readCapabilities(const Deadline& deadline)
{
    const PipeResult result = classRequest(kToInterface, kGetCapabilities, 0,
                                           static_cast<std::uint16_t>(m_interface.interfaceNumber),
                                           m_capabilities, deadline);
    // One byte is enough here, because the status byte alone decides whether usb488Capabilities
    // looks further. The array starts zeroed, so after a first answer that stops before byte 14
    // every capability reads as false.
    return result.ok() && result.transferred >= 1 ? VI_SUCCESS
                                                  : noAnswer("GET_CAPABILITIES", result);
}

Usb488Capabilities UsbtmcControl::usb488Capabilities() const
{
    // Before readCapabilities has run the status byte is still 0, which is not success, so no
    // capability is claimed.
    if (!m_interface.usb488 || m_capabilities[0] != kStatusSuccess) {
        return {};
    }
    return usb488CapabilitiesFromBits(m_capabilities[kUsb488InterfaceCapabilities]);
}

ViStatus UsbtmcControl::readStatusByte(std::uint8_t tag, std::uint8_t& statusByte,
                                       const Deadline& deadline)
{
    std::array<std::uint8_t, 3> answer{};
    const PipeResult result =
        classRequest(kToInterface, kReadStatusByte, tag,
                     static_cast<std::uint16_t>(m_interface.interfaceNumber), answer, deadline);
    if (!result.ok() || result.transferred < 3) {
        return noAnswer("READ_STATUS_BYTE", result);
    }
    // The device echoes the tag in the second byte; a different one means the answer belongs to
    // another request.
    if (answer[0] != kStatusSuccess || answer[1] != tag) {
        return refused("READ_STATUS_BYTE");
    }
    // Without an interrupt-IN endpoint the third byte is the status byte itself; with one, that
    // byte is ignored and the wait below begins.
    if (m_interface.interruptIn == 0) {
        statusByte = answer[2];
        return VI_SUCCESS;
    }
    // With an interrupt-IN endpoint the byte comes there: bNotify1 is the tag with bit 7 set,
    // bNotify2 the status byte. A service request notification (0x81) in between is skipped.
    std::vector<std::uint8_t> packet(std::max<std::size_t>(m_interface.interruptInPacketSize, 2));
    // Skipped packets do not extend the wait, since each read gets the same deadline. Running out
    // of time here or inside a read leads to the same time-out failure after the loop.
    while (!deadline.expired()) {
        const PipeResult received = m_pipes.interruptIn(packet, deadline);
        if (received.error == PipeError::Timeout) {
            break;
        }
        if (!received.ok()) {
            return failed("READ_STATUS_BYTE on interrupt-IN", "transfer failed", received);
        }
        // For tag 5 the first byte must be 0x85. Tags start at 2, so a match can never be the 0x81
        // of a service request. The length test keeps bytes left from an earlier packet from being
        // taken for new ones.
        if (received.transferred >= 2 && packet[0] == (0x80 | tag)) {
            statusByte = packet[1];
            return VI_SUCCESS;
        }
    }
    return failed("READ_STATUS_BYTE on interrupt-IN", "no status byte",
                  {PipeError::Timeout, 0, {}});
}

ViStatus UsbtmcControl::usb488Request(Usb488Request request, std::uint16_t value,
                                      const Deadline& deadline)
{
    std::array<std::uint8_t, 1> answer{};
    // The enumerator's value is the request code on the wire, so RenControl is sent as 160.
    const PipeResult result =
        classRequest(kToInterface, static_cast<std::uint8_t>(request), value,
                     static_cast<std::uint16_t>(m_interface.interfaceNumber), answer, deadline);
    if (!result.ok() || result.transferred < 1) {
        return noAnswer("USB488 remote/local request", result);
    }
    return answer[0] == kStatusSuccess ? VI_SUCCESS : refused("USB488 remote/local request");
}

ViStatus UsbtmcControl::drainBulkIn(const Deadline& deadline)
{
    const std::size_t packetSize = m_interface.bulkInPacketSize;
    std::vector<std::uint8_t> packet(packetSize);
    for (int reads = 0; reads < kMostDrainReads; ++reads) {
        const PipeResult result = m_pipes.bulkIn(packet, deadline);
        if (!result.ok()) {
            return failed("drain bulk-IN", "transfer failed", result);
        }
        // A short packet marks the end of a transfer. With 512-byte packets, 1100 queued bytes
        // take three reads (512, 512, 76), while exactly 1024 need a third, empty packet to end
        // the loop.
        if (result.transferred < packet.size()) {
            return VI_SUCCESS;
        }
    }
    logFailure(m_interface.name, "drain bulk-IN", "no short packet in 100 reads", {}, {},
               VI_ERROR_IO);
    return VI_ERROR_IO;
}

ViStatus UsbtmcControl::abortBulkIn(std::uint8_t tag, const Deadline& deadline)
{
    std::array<std::uint8_t, 2> initiated{};
    const PipeResult result = classRequest(kToEndpoint, kInitiateAbortBulkIn, tag,
                                           m_interface.bulkIn, initiated, deadline);
    if (!result.ok() || result.transferred < 1) {
        return noAnswer("INITIATE_ABORT_BULK_IN", result);
    }
    if (initiated[0] == kStatusFailed) {
        // Nothing to drain now. But a device that reads its bulk-OUT endpoint after answering
        // this request has yet to act on the aborted one, and its answer, under the old tag,
        // would come later: only a clear before the next message keeps it from that message.
        logFailure(m_interface.name, "INITIATE_ABORT_BULK_IN", "no transfer in progress", {}, {},
                   VI_ERROR_IO);
        return VI_ERROR_IO;
    }
    if (initiated[0] != kStatusSuccess) {
        return refused("INITIATE_ABORT_BULK_IN");
    }
    // Queued data is read before the first status check. A failure here does not stop the
    // sequence, because the status polling may drain again.
    bool drained = drainBulkIn(deadline) == VI_SUCCESS;
    std::uint8_t status = 0;
    const ViStatus checked = awaitStatus({kToEndpoint, kCheckAbortBulkInStatus, m_interface.bulkIn,
                                          8, 2, "CHECK_ABORT_BULK_IN_STATUS", true},
                                         deadline, drained, status);
    if (checked != VI_SUCCESS) {
        return checked;
    }
    // The drain that failed has already logged its reason, so only the status is returned.
    if (!drained) {
        return VI_ERROR_IO;
    }
    return status == kStatusSuccess ? VI_SUCCESS : refused("CHECK_ABORT_BULK_IN_STATUS");
}

ViStatus UsbtmcControl::abortBulkOut(std::uint8_t tag, const Deadline& deadline)
{
    std::array<std::uint8_t, 2> initiated{};
    const PipeResult result = classRequest(kToEndpoint, kInitiateAbortBulkOut, tag,
                                           m_interface.bulkOut, initiated, deadline);
    if (!result.ok() || result.transferred < 1) {
        return noAnswer("INITIATE_ABORT_BULK_OUT", result);
    }
    // Nothing was in progress on bulk-OUT, so there is nothing to undo. Unlike the bulk-IN abort,
    // this counts as success and skips both the status check and the clearing of the halt.
    if (initiated[0] == kStatusFailed) {
        return VI_SUCCESS;
    }
    if (initiated[0] != kStatusSuccess) {
        return refused("INITIATE_ABORT_BULK_OUT");
    }
    // Only there to satisfy awaitStatus: this check never drains, so the value stays true and is
    // not looked at.
    bool drained = true;
    std::uint8_t status = 0;
    const ViStatus checked =
        awaitStatus({kToEndpoint, kCheckAbortBulkOutStatus, m_interface.bulkOut, 8, 1,
                     "CHECK_ABORT_BULK_OUT_STATUS", false},
                    deadline, drained, status);
    if (checked != VI_SUCCESS) {
        return checked;
    }
    // The endpoint's halt is cleared once the abort is no longer pending, so that the next message
    // can be sent on it; if that fails, so does the whole abort.
    const PipeResult halt = m_pipes.clearHalt(m_interface.bulkOut);
    return halt.ok() ? VI_SUCCESS : failed("clear halt on bulk-OUT", "refused", halt);
}

} // namespace usbtmc
