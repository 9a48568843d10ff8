#include "bulk_transfer.h"

#include "transfer_wait.h"

#include <libusb.h>

namespace usbtmc {

BulkTransfer::BulkTransfer(libusb_device_handle* handle, libusb_context* context,
                           std::uint8_t endpoint, std::span<std::uint8_t> buffer)
    : m_context(context), m_transfer(libusb_alloc_transfer(0))
{
    if (m_transfer == nullptr) {
        m_submitError = LIBUSB_ERROR_NO_MEM;
        return;
    }
    libusb_fill_bulk_transfer(m_transfer, handle, endpoint, buffer.data(),
                              static_cast<int>(buffer.size()), markTransferDone, &m_completed,
                              0 /* no time-out of libusb's own */);
    m_submitError = libusb_submit_transfer(m_transfer);
    m_submitted = m_submitError == LIBUSB_SUCCESS;
}

BulkTransfer::~BulkTransfer()
{
    cancel();
    libusb_free_transfer(m_transfer);
}

bool BulkTransfer::handleEvents(const Deadline& deadline)
{
    // Only while the transfer is out (the callers look at finished() first).
    return handleEventsWithin(m_context, m_transfer, m_completed, deadline);
}

int BulkTransfer::wait(int& transferred, const Deadline& deadline)
{
    while (!finished()) {
        if (!handleEvents(deadline)) {
            expire();
            break;
        }
    }
    return finish(transferred);
}

void BulkTransfer::expire()
{
    if (m_submitted && m_completed == 0) {
        m_expired = true;
        libusb_cancel_transfer(m_transfer);
    }
}

int BulkTransfer::finish(int& transferred)
{
    transferred = 0;
    if (!m_submitted) {
        // An unplugged device is refused at submission: say so, as libusb's own calls do.
        return m_submitError != LIBUSB_SUCCESS ? m_submitError : LIBUSB_ERROR_IO;
    }
    awaitTransfer(m_context, m_transfer, m_completed);
    m_submitted = false;
    transferred = m_transfer->actual_length;
    const auto status = m_transfer->status;
    return m_expired && status == LIBUSB_TRANSFER_CANCELLED ? LIBUSB_ERROR_TIMEOUT
                                                            : errorOfTransfer(status);
}

void BulkTransfer::requestCancel()
{
    // m_submitted belongs to the waiting thread; libusb refuses a transfer no longer in flight.
    if (m_transfer != nullptr) {
        libusb_cancel_transfer(m_transfer);
    }
}

void BulkTransfer::cancel()
{
    if (!m_submitted) {
        return;
    }
    libusb_cancel_transfer(m_transfer);
    int transferred = 0;
    finish(transferred);
}

} // namespace usbtmc
