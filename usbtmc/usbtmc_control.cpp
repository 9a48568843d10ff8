#include "usbtmc_control.h"

#include "usbtmc_log.h"

#include <libusb.h>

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

constexpr std::uint8_t kStatusSuccess = 0x01;
constexpr std::uint8_t kStatusPending = 0x02;
constexpr std::uint8_t kStatusFailed = 0x80;

// The pause between two polls of a pending clear or abort.
constexpr auto kPollInterval = std::chrono::milliseconds{1};
// A device that keeps sending full packets is not drained for ever (the kernel's bound too).
constexpr int kMostDrainReads = 100;

} // namespace

UsbtmcControl::UsbtmcControl(libusb_device_handle* handle, const UsbtmcInterface& interface)
    : m_handle(handle), m_interface(interface)
{
}

bool UsbtmcControl::failed(const char* step, const char* reason, int libusbError)
{
    logFailure(m_interface.name, step, reason, libusbError,
               libusbError == LIBUSB_ERROR_TIMEOUT ? VI_ERROR_TMO : VI_ERROR_IO);
    return false;
}

bool UsbtmcControl::noAnswer(const char* step, int result)
{
    return result < 0 ? failed(step, "no answer", result) : failed(step, "answer too short", 0);
}

int UsbtmcControl::classRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::span<std::uint8_t> answer,
                                const Deadline& deadline)
{
    return libusb_control_transfer(m_handle, requestType, request, value, index, answer.data(),
                                   static_cast<std::uint16_t>(answer.size()),
                                   deadline.remainingMs());
}

bool UsbtmcControl::clear(const Deadline& deadline)
{
    const auto index = static_cast<std::uint16_t>(m_interface.interfaceNumber);
    std::array<std::uint8_t, 1> initiated{};
    int result = classRequest(kToInterface, kInitiateClear, 0, index, initiated, deadline);
    if (result < 1) {
        return noAnswer("INITIATE_CLEAR", result);
    }
    if (initiated[0] != kStatusSuccess) {
        return failed("INITIATE_CLEAR", "refused", 0);
    }
    std::array<std::uint8_t, 2> check{};
    while (true) {
        result = classRequest(kToInterface, kCheckClearStatus, 0, index, check, deadline);
        if (result < 1) {
            return noAnswer("CHECK_CLEAR_STATUS", result);
        }
        if (check[0] != kStatusPending) {
            break;
        }
        if (deadline.expired()) {
            return failed("CHECK_CLEAR_STATUS", "still pending at the deadline",
                          LIBUSB_ERROR_TIMEOUT);
        }
        if ((check[1] & 0x01) != 0) {
            drainBulkIn(deadline);
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    const int halt = libusb_clear_halt(m_handle, m_interface.bulkOut);
    if (halt != LIBUSB_SUCCESS) {
        return failed("clear halt on bulk-OUT", "refused", halt);
    }
    return check[0] == kStatusSuccess || failed("CHECK_CLEAR_STATUS", "refused", 0);
}

bool UsbtmcControl::readCapabilities(const Deadline& deadline)
{
    const int result = classRequest(kToInterface, kGetCapabilities, 0,
                                    static_cast<std::uint16_t>(m_interface.interfaceNumber),
                                    m_capabilities, deadline);
    return result >= 1 || noAnswer("GET_CAPABILITIES", result);
}

bool UsbtmcControl::drainBulkIn(const Deadline& deadline)
{
    std::vector<std::uint8_t> packet(m_interface.bulkInPacketSize);
    for (int reads = 0; reads < kMostDrainReads; ++reads) {
        int received = 0;
        const int error = libusb_bulk_transfer(m_handle, m_interface.bulkIn, packet.data(),
                                               static_cast<int>(packet.size()), &received,
                                               deadline.remainingMs());
        if (error != LIBUSB_SUCCESS) {
            return failed("drain bulk-IN", "transfer failed", error);
        }
        if (static_cast<std::size_t>(received) < packet.size()) {
            return true;
        }
    }
    return failed("drain bulk-IN", "no short packet in 100 reads", 0);
}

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
    bool drained = drainBulkIn(deadline);
    std::array<std::uint8_t, 8> check{};
    while (true) {
        const int checked = classRequest(kToEndpoint, kCheckAbortBulkInStatus, 0,
                                         m_interface.bulkIn, check, deadline);
        if (checked < 2) {
            return noAnswer("CHECK_ABORT_BULK_IN_STATUS", checked);
        }
        if (check[0] != kStatusPending) {
            return drained && (check[0] == kStatusSuccess ||
                               failed("CHECK_ABORT_BULK_IN_STATUS", "refused", 0));
        }
        if (deadline.expired()) {
            return failed("CHECK_ABORT_BULK_IN_STATUS", "still pending at the deadline",
                          LIBUSB_ERROR_TIMEOUT);
        }
        if ((check[1] & 0x01) != 0) {
            drained = drainBulkIn(deadline);
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
}

bool UsbtmcControl::abortBulkOut(std::uint8_t tag, const Deadline& deadline)
{
    std::array<std::uint8_t, 2> initiated{};
    const int result = classRequest(kToEndpoint, kInitiateAbortBulkOut, tag, m_interface.bulkOut,
                                    initiated, deadline);
    if (result < 1) {
        return noAnswer("INITIATE_ABORT_BULK_OUT", result);
    }
    if (initiated[0] == kStatusFailed) {
        return true;
    }
    if (initiated[0] != kStatusSuccess) {
        return failed("INITIATE_ABORT_BULK_OUT", "refused", 0);
    }
    std::array<std::uint8_t, 8> check{};
    while (true) {
        const int checked = classRequest(kToEndpoint, kCheckAbortBulkOutStatus, 0,
                                         m_interface.bulkOut, check, deadline);
        if (checked < 1) {
            return noAnswer("CHECK_ABORT_BULK_OUT_STATUS", checked);
        }
        if (check[0] != kStatusPending) {
            break;
        }
        if (deadline.expired()) {
            return failed("CHECK_ABORT_BULK_OUT_STATUS", "still pending at the deadline",
                          LIBUSB_ERROR_TIMEOUT);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    const int halt = libusb_clear_halt(m_handle, m_interface.bulkOut);
    return halt == LIBUSB_SUCCESS || failed("clear halt on bulk-OUT", "refused", halt);
}

} // namespace usbtmc
