#include "usbtmc_control.h"

#include "io_timeout.h"

#include <libusb.h>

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
constexpr std::uint8_t kStatusPending = 0x02;

// The pause between two polls of a pending clear or abort; the I/O time-out bounds the total.
constexpr auto kPollInterval = std::chrono::milliseconds{1};

// GET_CAPABILITIES: the USB488 interface capabilities byte and its bits.
constexpr std::size_t kUsb488InterfaceCapabilities = 14;
constexpr std::uint8_t kAcceptsTrigger = 0x01;
constexpr std::uint8_t kAcceptsRemoteLocal = 0x02;
constexpr std::uint8_t kIs4882 = 0x04;

} // namespace

UsbtmcControl::UsbtmcControl(libusb_device_handle* handle, const UsbtmcInterface& interface,
                             const InstrumentConnection& session)
    : m_handle(handle), m_interface(interface), m_session(session)
{
}

unsigned UsbtmcControl::timeoutMs() const
{
    return libusbTimeout(m_session.timeout());
}

int UsbtmcControl::classRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::span<std::uint8_t> answer)
{
    return libusb_control_transfer(m_handle, requestType, request, value, index, answer.data(),
                                   static_cast<std::uint16_t>(answer.size()), timeoutMs());
}

ViStatus UsbtmcControl::clear()
{
    const auto index = static_cast<std::uint16_t>(m_interface.interfaceNumber);
    std::array<std::uint8_t, 1> initiated{};
    if (classRequest(kToInterface, kInitiateClear, 0, index, initiated) < 1 ||
        initiated[0] != kStatusSuccess) {
        return VI_ERROR_IO;
    }
    const auto deadline = std::chrono::steady_clock::now() + m_session.timeout();
    std::array<std::uint8_t, 2> check{};
    ViStatus status = VI_ERROR_IO;
    while (classRequest(kToInterface, kCheckClearStatus, 0, index, check) >= 1) {
        if (check[0] != kStatusPending) {
            status = check[0] == kStatusSuccess ? VI_SUCCESS : VI_ERROR_IO;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            status = VI_ERROR_TMO;
            break;
        }
        if ((check[1] & 0x01) != 0) {
            drainBulkIn();
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    libusb_clear_halt(m_handle, m_interface.bulkOut);
    return status;
}

Usb488Capabilities UsbtmcControl::usb488Capabilities() const
{
    const std::uint8_t bits = m_capabilities[kUsb488InterfaceCapabilities];
    if (!m_interface.usb488 || m_capabilities[0] != kStatusSuccess) {
        return {};
    }
    return {(bits & kAcceptsTrigger) != 0, (bits & kAcceptsRemoteLocal) != 0,
            (bits & kIs4882) != 0};
}

ViStatus UsbtmcControl::readStatusByte(std::uint8_t tag, std::uint8_t& statusByte)
{
    std::array<std::uint8_t, 3> answer{};
    if (classRequest(kToInterface, kReadStatusByte, tag,
                     static_cast<std::uint16_t>(m_interface.interfaceNumber), answer) < 3 ||
        answer[0] != kStatusSuccess || answer[1] != tag) {
        return VI_ERROR_IO;
    }
    if (m_interface.interruptIn == 0) {
        statusByte = answer[2];
        return VI_SUCCESS;
    }
    // With an interrupt-IN endpoint the byte comes there: bNotify1 is the tag with bit 7 set,
    // bNotify2 the status byte. A service request notification (0x81) in between is skipped.
    const auto deadline = std::chrono::steady_clock::now() + m_session.timeout();
    std::vector<std::uint8_t> packet(std::max<std::size_t>(m_interface.interruptInPacketSize, 2));
    for (;;) {
        int received = 0;
        const int error =
            libusb_interrupt_transfer(m_handle, m_interface.interruptIn, packet.data(),
                                      static_cast<int>(packet.size()), &received, timeoutMs());
        if (error == LIBUSB_ERROR_TIMEOUT) {
            return VI_ERROR_TMO;
        }
        if (error != LIBUSB_SUCCESS) {
            return VI_ERROR_IO;
        }
        if (received >= 2 && packet[0] == (0x80 | tag)) {
            statusByte = packet[1];
            return VI_SUCCESS;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return VI_ERROR_TMO;
        }
    }
}

ViStatus UsbtmcControl::usb488Request(Usb488Request request, std::uint16_t value)
{
    std::array<std::uint8_t, 1> answer{};
    if (classRequest(kToInterface, static_cast<std::uint8_t>(request), value,
                     static_cast<std::uint16_t>(m_interface.interfaceNumber), answer) < 1) {
        return VI_ERROR_IO;
    }
    return answer[0] == kStatusSuccess ? VI_SUCCESS : VI_ERROR_IO;
}

void UsbtmcControl::readCapabilities()
{
    classRequest(kToInterface, kGetCapabilities, 0,
                 static_cast<std::uint16_t>(m_interface.interfaceNumber), m_capabilities);
}

void UsbtmcControl::drainBulkIn()
{
    std::vector<std::uint8_t> packet(m_interface.bulkInPacketSize);
    int received = 0;
    while (libusb_bulk_transfer(m_handle, m_interface.bulkIn, packet.data(),
                                static_cast<int>(packet.size()), &received,
                                timeoutMs()) == LIBUSB_SUCCESS &&
           static_cast<std::size_t>(received) == packet.size()) {
    }
}

void UsbtmcControl::abortBulkIn(std::uint8_t tag)
{
    std::array<std::uint8_t, 2> initiated{};
    if (classRequest(kToEndpoint, kInitiateAbortBulkIn, tag, m_interface.bulkIn, initiated) < 1 ||
        initiated[0] != kStatusSuccess) {
        return; // FAILED: no transfer was in progress, nothing to drain
    }
    drainBulkIn();
    const auto deadline = std::chrono::steady_clock::now() + m_session.timeout();
    std::array<std::uint8_t, 8> check{};
    while (classRequest(kToEndpoint, kCheckAbortBulkInStatus, 0, m_interface.bulkIn, check) >= 2 &&
           check[0] == kStatusPending && std::chrono::steady_clock::now() < deadline) {
        if ((check[1] & 0x01) != 0) {
            drainBulkIn();
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
}

void UsbtmcControl::abortBulkOut(std::uint8_t tag)
{
    std::array<std::uint8_t, 2> initiated{};
    if (classRequest(kToEndpoint, kInitiateAbortBulkOut, tag, m_interface.bulkOut, initiated) < 1 ||
        initiated[0] != kStatusSuccess) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + m_session.timeout();
    std::array<std::uint8_t, 8> check{};
    while (classRequest(kToEndpoint, kCheckAbortBulkOutStatus, 0, m_interface.bulkOut, check) >=
               1 &&
           check[0] == kStatusPending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
    }
    libusb_clear_halt(m_handle, m_interface.bulkOut);
}

} // namespace usbtmc
