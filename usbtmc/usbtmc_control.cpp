#include "usbtmc_control.h"

#include "io_timeout.h"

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

// The pause between two polls of a pending clear or abort; the I/O time-out bounds the total.
constexpr auto kPollInterval = std::chrono::milliseconds{1};

unsigned timeoutMs()
{
    return static_cast<unsigned>(ioTimeout().count());
}

} // namespace

UsbtmcControl::UsbtmcControl(libusb_device_handle* handle, const UsbtmcInterface& interface)
    : m_handle(handle), m_interface(interface)
{
}

int UsbtmcControl::classRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::span<std::uint8_t> answer)
{
    return libusb_control_transfer(m_handle, requestType, request, value, index, answer.data(),
                                   static_cast<std::uint16_t>(answer.size()), timeoutMs());
}

// A device that mishandles the clear is still usable for messages, so the open goes on.
void UsbtmcControl::clear()
{
    const auto index = static_cast<std::uint16_t>(m_interface.interfaceNumber);
    std::array<std::uint8_t, 1> initiated{};
    if (classRequest(kToInterface, kInitiateClear, 0, index, initiated) < 1 ||
        initiated[0] != kStatusSuccess) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + ioTimeout();
    std::array<std::uint8_t, 2> check{};
    while (classRequest(kToInterface, kCheckClearStatus, 0, index, check) >= 1 &&
           check[0] == kStatusPending && std::chrono::steady_clock::now() < deadline) {
        if ((check[1] & 0x01) != 0) {
            drainBulkIn();
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    libusb_clear_halt(m_handle, m_interface.bulkOut);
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
    const auto deadline = std::chrono::steady_clock::now() + ioTimeout();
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
    const auto deadline = std::chrono::steady_clock::now() + ioTimeout();
    std::array<std::uint8_t, 8> check{};
    while (classRequest(kToEndpoint, kCheckAbortBulkOutStatus, 0, m_interface.bulkOut, check) >=
               1 &&
           check[0] == kStatusPending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
    }
    libusb_clear_halt(m_handle, m_interface.bulkOut);
}

} // namespace usbtmc
