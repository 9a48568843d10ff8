/*
 * Runs the control-endpoint exchanges that reset a USBTMC interface, end cut bulk transfers and
 * carry the USB488 extras. The requests go through classRequest under the caller's deadline, and a
 * missing, short or refused answer is logged through noAnswer or failed. Clears and aborts are
 * two-step: an initiate request, then awaitStatus polling until the device stops answering
 * pending, with drainBulkIn emptying bulk-IN where the device reports queued data. The only state
 * that changes after construction is the capabilities answer, so readCapabilities has to run
 * before usb488Capabilities can report anything.
 */
#include "usbtmc_control.h"

#include "usbtmc_log.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace usbtmc {

namespace {

// Class requests: to the interface (0xA1) or to an endpoint (0xA2), device to host.
constexpr std::uint8_t kToInterface = 0xA1;
// For these requests wIndex carries the endpoint address, where the interface requests carry the
// interface number.
constexpr std::uint8_t kToEndpoint = 0xA2;
constexpr std::uint8_t kInitiateAbortBulkOut = 1;
constexpr std::uint8_t kCheckAbortBulkOutStatus = 2;
constexpr std::uint8_t kInitiateAbortBulkIn = 3;
constexpr std::uint8_t kCheckAbortBulkInStatus = 4;
constexpr std::uint8_t kInitiateClear = 5;
constexpr std::uint8_t kCheckClearStatus = 6;
constexpr std::uint8_t kGetCapabilities = 7;
constexpr std::uint8_t kReadStatusByte = 128;

// The first byte of a class request's answer is compared with these.
constexpr std::uint8_t kStatusSuccess = 0x01;
constexpr std::uint8_t kStatusPending = 0x02;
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

// The handle is borrowed: UsbtmcInstrument closes it in its own destructor.
UsbtmcControl::UsbtmcControl(libusb_device_handle* handle, const UsbtmcInterface& interface)
    : m_handle(handle), m_interface(interface)
{
}

// Logs the failure and returns false in every case, so that callers can write "return failed(...)"
// or put it after ||. The VISA status goes to the log only; methods that return a ViStatus choose
// theirs separately.
bool UsbtmcControl::failed(const char* step, const char* reason, int libusbError)
{
    logFailure(m_interface.name, step, reason, libusbError,
               libusbError == LIBUSB_ERROR_TIMEOUT ? VI_ERROR_TMO : VI_ERROR_IO);
    return false;
}

// Expects a result already found too small. A negative one is a libusb error; otherwise it is a
// byte count, so 2 bytes where 3 are needed is logged as too short, with error 0.
bool UsbtmcControl::noAnswer(const char* step, int result)
{
    return result < 0 ? failed(step, "no answer", result) : failed(step, "answer too short", 0);
}

// Returns the number of bytes received or a negative libusb error. The size of the span is the
// length asked of the device, so callers choose it through the array they pass.
int UsbtmcControl::classRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::span<std::uint8_t> answer,
                                const Deadline& deadline)
{
    return libusb_control_transfer(m_handle, requestType, request, value, index, answer.data(),
                                   static_cast<std::uint16_t>(answer.size()),
                                   deadline.remainingMs());
}

// Returns the first status that is not pending, whether success or not, and leaves judging it to
// the caller; nullopt means a failed request, a short answer or the deadline. The drained flag is
// written only when a drain runs here, so otherwise the caller's starting value stands.
std::optional<std::uint8_t> UsbtmcControl::awaitStatus(const StatusCheck& check,
                                                       const Deadline& deadline, bool& drained)
{
    // Zeroed, so that a first answer of one byte, which a clear accepts, reads as no data queued.
    std::array<std::uint8_t, 8> answer{};
    const auto asked = std::span(answer).first(check.length);
    while (true) {
        const int result =
            classRequest(check.requestType, check.request, 0, check.index, asked, deadline);
        if (result < 0 || static_cast<std::size_t>(result) < check.least) {
            noAnswer(check.step, result);
            return std::nullopt;
        }
        if (answer[0] != kStatusPending) {
            return answer[0];
        }
        // Checked after the poll, so the device is asked at least once.
        if (deadline.expired()) {
            failed(check.step, "still pending at the deadline", LIBUSB_ERROR_TIMEOUT);
            return std::nullopt;
        }
        // Bit 0 of a pending clear's or bulk-IN abort's status: data still queued on bulk-IN.
        if (check.drainsOnBit0 && (answer[1] & 0x01) != 0) {
            // No pause is needed after a drain; the next poll follows at once, even when the drain
            // failed.
            drained = drainBulkIn(deadline);
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
}

bool UsbtmcControl::clear(const Deadline& deadline)
{
    const auto index = static_cast<std::uint16_t>(m_interface.interfaceNumber);
    std::array<std::uint8_t, 1> initiated{};
    const int result = classRequest(kToInterface, kInitiateClear, 0, index, initiated, deadline);
    if (result < 1) {
        return noAnswer("INITIATE_CLEAR", result);
    }
    if (initiated[0] != kStatusSuccess) {
        return failed("INITIATE_CLEAR", "refused", 0);
    }
    bool drained = true;
    const std::optional<std::uint8_t> status =
        awaitStatus({kToInterface, kCheckClearStatus, index, 2, 1, "CHECK_CLEAR_STATUS", true},
                    deadline, drained);
    if (!status) {
        return false;
    }
    // A device halts bulk-OUT while clearing, and the next message would stall if the halt stayed.
    // It is lifted before the final status is judged, so a refused clear gets this too.
    const int halt = libusb_clear_halt(m_handle, m_interface.bulkOut);
    if (halt != LIBUSB_SUCCESS) {
        return failed("clear halt on bulk-OUT", "refused", halt);
    }
    return *status == kStatusSuccess || failed("CHECK_CLEAR_STATUS", "refused", 0);
}

// One byte is enough: the array starts zeroed, so bytes a short answer leaves out read as
// capabilities not offered. The status byte is not judged here but in usb488Capabilities.
bool UsbtmcControl::readCapabilities(const Deadline& deadline)
{
    const int result = classRequest(kToInterface, kGetCapabilities, 0,
                                    static_cast<std::uint16_t>(m_interface.interfaceNumber),
                                    m_capabilities, deadline);
    return result >= 1 || noAnswer("GET_CAPABILITIES", result);
}

Usb488Capabilities UsbtmcControl::usb488Capabilities() const
{
    const std::uint8_t bits = m_capabilities[kUsb488InterfaceCapabilities];
    // Before a successful readCapabilities the status byte is 0, so nothing is offered. With
    // success and bits 0x05, the result is trigger yes, remote/local no, 488.2 yes.
    if (!m_interface.usb488 || m_capabilities[0] != kStatusSuccess) {
        return {};
    }
    return {(bits & kAcceptsTrigger) != 0, (bits & kAcceptsRemoteLocal) != 0,
            (bits & kIs4882) != 0};
}

// The tag must be 2 to 127: tag 1 with bit 7 set would be 0x81, the same as a service request
// notification. The statusByte argument is written only on success.
ViStatus UsbtmcControl::readStatusByte(std::uint8_t tag, std::uint8_t& statusByte,
                                       const Deadline& deadline)
{
    std::array<std::uint8_t, 3> answer{};
    const int result =
        classRequest(kToInterface, kReadStatusByte, tag,
                     static_cast<std::uint16_t>(m_interface.interfaceNumber), answer, deadline);
    if (result < 3) {
        noAnswer("READ_STATUS_BYTE", result);
        return result == LIBUSB_ERROR_TIMEOUT ? VI_ERROR_TMO : VI_ERROR_IO;
    }
    // The device echoes the tag; a different one means the answer belongs to another request.
    if (answer[0] != kStatusSuccess || answer[1] != tag) {
        failed("READ_STATUS_BYTE", "refused", 0);
        return VI_ERROR_IO;
    }
    if (m_interface.interruptIn == 0) {
        statusByte = answer[2];
        return VI_SUCCESS;
    }
    // With an interrupt-IN endpoint the byte comes there: bNotify1 is the tag with bit 7 set,
    // bNotify2 the status byte. A service request notification (0x81) in between is skipped.
    std::vector<std::uint8_t> packet(std::max<std::size_t>(m_interface.interruptInPacketSize, 2));
    while (!deadline.expired()) {
        int received = 0;
        const int error = libusb_interrupt_transfer(m_handle, m_interface.interruptIn,
                                                    packet.data(), static_cast<int>(packet.size()),
                                                    &received, deadline.remainingMs());
        // Leaves the loop to share the time-out report below with a deadline that runs out between
        // packets.
        if (error == LIBUSB_ERROR_TIMEOUT) {
            break;
        }
        if (error != LIBUSB_SUCCESS) {
            failed("READ_STATUS_BYTE on interrupt-IN", "transfer failed", error);
            return VI_ERROR_IO;
        }
        // For tag 5 the first byte must be 0x85. A late answer to an earlier tag is passed over
        // like a service request.
        if (received >= 2 && packet[0] == (0x80 | tag)) {
            statusByte = packet[1];
            return VI_SUCCESS;
        }
    }
    failed("READ_STATUS_BYTE on interrupt-IN", "no status byte", LIBUSB_ERROR_TIMEOUT);
    return VI_ERROR_TMO;
}

ViStatus UsbtmcControl::usb488Request(Usb488Request request, std::uint16_t value,
                                      const Deadline& deadline)
{
    std::array<std::uint8_t, 1> answer{};
    const int result =
        classRequest(kToInterface, static_cast<std::uint8_t>(request), value,
                     static_cast<std::uint16_t>(m_interface.interfaceNumber), answer, deadline);
    if (result < 1) {
        noAnswer("USB488 remote/local request", result);
        return result == LIBUSB_ERROR_TIMEOUT ? VI_ERROR_TMO : VI_ERROR_IO;
    }
    // Since failed returns false, its place after || only logs the refusal and selects
    // VI_ERROR_IO.
    return answer[0] == kStatusSuccess || failed("USB488 remote/local request", "refused", 0)
               ? VI_SUCCESS
               : VI_ERROR_IO;
}

// Reads one packet at a time, because a packet below full size marks the end of the transfer. With
// 512-byte packets and 1200 bytes queued, the reads give 512, 512 and 176, and the third ends the
// drain. A zero-length packet ends it too.
bool UsbtmcControl::drainBulkIn(const Deadline& deadline)
{
    std::vector<std::uint8_t> packet(m_interface.bulkInPacketSize);
    for (int reads = 0; reads < kMostDrainReads; ++reads) {
        int received = 0;
        const int error = libusb_bulk_transfer(m_handle, m_interface.bulkIn, packet.data(),
                                               static_cast<int>(packet.size()), &received,
                                               deadline.remainingMs());
        // A time-out is also a failure: no short packet came, so the end of the transfer was not
        // seen.
        if (error != LIBUSB_SUCCESS) {
            return failed("drain bulk-IN", "transfer failed", error);
        }
        if (static_cast<std::size_t>(received) < packet.size()) {
            return true;
        }
    }
    return failed("drain bulk-IN", "no short packet in 100 reads", 0);
}

// The tag must be that of the bulk-IN transfer being cut, since it tells the device which one to
// end.
bool UsbtmcControl::abortBulkIn(std::uint8_t tag, const Deadline& deadline)
{
    std::array<std::uint8_t, 2> initiated{};
    const int result = classRequest(kToEndpoint, kInitiateAbortBulkIn, tag, m_interface.bulkIn,
                                    initiated, deadline);
    if (result < 1) {
        return noAnswer("INITIATE_ABORT_BULK_IN", result);
    }
    if (initiated[0] == kStatusFailed) {
        return true; // no transfer was in progress, nothing to drain
    }
    if (initiated[0] != kStatusSuccess) {
        return failed("INITIATE_ABORT_BULK_IN", "refused", 0);
    }
    // Drains before the first status check, because the device may still have packets of the cut
    // transfer to deliver.
    bool drained = drainBulkIn(deadline);
    const std::optional<std::uint8_t> status =
        awaitStatus({kToEndpoint, kCheckAbortBulkInStatus, m_interface.bulkIn, 8, 2,
                     "CHECK_ABORT_BULK_IN_STATUS", true},
                    deadline, drained);
    // Here drained holds the latest drain's result. If the first drain gave up after 100 full
    // packets but one asked for by a pending status reached a short packet, it is true.
    return status && drained &&
           (*status == kStatusSuccess || failed("CHECK_ABORT_BULK_IN_STATUS", "refused", 0));
}

// The counterpart for a message cut while being sent. The host was the sender, so there is nothing
// to drain, and the status check is told to ignore bit 0.
bool UsbtmcControl::abortBulkOut(std::uint8_t tag, const Deadline& deadline)
{
    std::array<std::uint8_t, 2> initiated{};
    const int result = classRequest(kToEndpoint, kInitiateAbortBulkOut, tag, m_interface.bulkOut,
                                    initiated, deadline);
    if (result < 1) {
        return noAnswer("INITIATE_ABORT_BULK_OUT", result);
    }
    // No transfer was in progress, so polling and clearing the halt are skipped.
    if (initiated[0] == kStatusFailed) {
        return true;
    }
    if (initiated[0] != kStatusSuccess) {
        return failed("INITIATE_ABORT_BULK_OUT", "refused", 0);
    }
    // Only fills awaitStatus's parameter; with draining off it is never changed.
    bool drained = true;
    if (!awaitStatus({kToEndpoint, kCheckAbortBulkOutStatus, m_interface.bulkOut, 8, 1,
                      "CHECK_ABORT_BULK_OUT_STATUS", false},
                     deadline, drained)) {
        return false;
    }
    // An aborted bulk-OUT endpoint stays halted until the host clears it, and the next message
    // could not be sent before that.
    const int halt = libusb_clear_halt(m_handle, m_interface.bulkOut);
    return halt == LIBUSB_SUCCESS || failed("clear halt on bulk-OUT", "refused", halt);
}

} // namespace usbtmc
