/*
 * Submits a control transfer from the constructor and collects its result in wait(), using an own
 * buffer that holds the setup packet followed by the data stage. Outgoing data is copied in before
 * submission, incoming data copied out after success. A failed submission is remembered and
 * returned by wait().
 */
#include "control_transfer.h"

#include "transfer_wait.h"

#include <libusb.h>

#include <algorithm>

namespace usbtmc {

ControlTransfer::ControlTransfer(libusb_device_handle* handle, libusb_context* context,
                                 std::uint8_t requestType, std::uint8_t request,
                                 std::uint16_t value, std::uint16_t index,
                                 std::span<std::uint8_t> data, const Deadline& deadline)
    : m_context(context), m_transfer(libusb_alloc_transfer(0)), m_data(data),
      m_buffer(LIBUSB_CONTROL_SETUP_SIZE + data.size())
{
    if (m_transfer == nullptr) {
        m_submitError = LIBUSB_ERROR_NO_MEM;
        return;
    }
    libusb_fill_control_setup(m_buffer.data(), requestType, request, value, index,
                              static_cast<std::uint16_t>(data.size()));
    // Only host-to-device data is needed now; for the other direction the caller's span is filled
    // in wait().
    if ((requestType & LIBUSB_ENDPOINT_IN) == 0) {
        std::copy(data.begin(), data.end(), m_buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
    }
    libusb_fill_control_transfer(m_transfer, handle, m_buffer.data(), markTransferDone,
                                 &m_completed, deadline.remainingMs());
    m_submitError = libusb_submit_transfer(m_transfer);
    m_submitted = m_submitError == LIBUSB_SUCCESS;
}

ControlTransfer::~ControlTransfer()
{
    // libusb still writes to the buffer and the completion flag, so both must outlive the
    // transfer.
    if (m_submitted) {
        libusb_cancel_transfer(m_transfer);
        wait();
    }
    libusb_free_transfer(m_transfer);
}

int ControlTransfer::wait()
{
    if (!m_submitted) {
        return m_submitError != LIBUSB_SUCCESS ? m_submitError : LIBUSB_ERROR_IO;
    }
    awaitTransfer(m_context, m_transfer, m_completed);
    // Keeps the destructor from cancelling again; another wait() returns LIBUSB_ERROR_IO.
    m_submitted = false;
    const int error = errorOfTransfer(m_transfer->status);
    if (error != LIBUSB_SUCCESS) {
        return error;
    }
    const auto received = static_cast<std::size_t>(std::max(m_transfer->actual_length, 0));
    // The setup packet's first byte is the request type, so it still tells the direction.
    if ((m_buffer[0] & LIBUSB_ENDPOINT_IN) != 0) {
        std::copy_n(m_buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, std::min(received, m_data.size()),
                    m_data.begin());
    }
    return static_cast<int>(received);
}

void ControlTransfer::requestCancel()
{
    if (m_transfer != nullptr) {
        libusb_cancel_transfer(m_transfer);
    }
}

} // namespace usbtmc
