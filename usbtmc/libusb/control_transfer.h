// One control transfer submitted without waiting for it, so that another thread can cancel it
// (a session closed while its class request waits); waited for by its owner.
#pragma once

#include "deadline.h"

#include <cstdint>
#include <span>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace usbtmc {

class ControlTransfer {
  public:
    // Submits at once; the data stage is `data` (device to host when requestType says so);
    // times out at the deadline.
    ControlTransfer(libusb_device_handle* handle, libusb_context* context, std::uint8_t requestType,
                    std::uint8_t request, std::uint16_t value, std::uint16_t index,
                    std::span<std::uint8_t> data, const Deadline& deadline);
    // Cancels a transfer still pending and waits until libusb is done with it.
    ~ControlTransfer();
    ControlTransfer(const ControlTransfer&) = delete;
    ControlTransfer& operator=(const ControlTransfer&) = delete;

    // Until the transfer ends: the bytes of the data stage, or the error as
    // libusb_control_transfer gives it (LIBUSB_ERROR_INTERRUPTED when cancelled).
    int wait();
    // Asks libusb to cancel without waiting; safe from another thread while wait() runs.
    void requestCancel();

  private:
    libusb_context* m_context;
    libusb_transfer* m_transfer;
    std::span<std::uint8_t> m_data;
    std::vector<std::uint8_t> m_buffer; // the setup packet, then the data stage
    bool m_submitted = false;
    int m_completed = 0;
    int m_submitError = 0;
};

} // namespace usbtmc
