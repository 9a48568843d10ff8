// One bulk transfer submitted without waiting for it, so that the next can be queued while it
// is under way (the bulk-IN that takes an answer while the request for it goes out); waited
// for, or cancelled, by its owner.
#pragma once

#include "deadline.h"

#include <cstdint>
#include <span>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace usbtmc {

class BulkTransfer {
  public:
    // Submits at once to the endpoint (bulk-IN or bulk-OUT by its address); times out at the
    // deadline. The buffer must outlive the transfer.
    BulkTransfer(libusb_device_handle* handle, libusb_context* context, std::uint8_t endpoint,
                 std::span<std::uint8_t> buffer, const Deadline& deadline);
    // Cancels a transfer still pending and waits until libusb is done with it.
    ~BulkTransfer();
    BulkTransfer(const BulkTransfer&) = delete;
    BulkTransfer& operator=(const BulkTransfer&) = delete;

    bool submitted() const { return m_submitted; }

    // Until the transfer ends: LIBUSB_SUCCESS or the error as libusb_bulk_transfer gives it,
    // with the bytes moved in `transferred` either way.
    int wait(int& transferred);
    void cancel();
    // Asks libusb to cancel without waiting; safe from another thread while wait() runs.
    void requestCancel();

  private:
    libusb_context* m_context;
    libusb_transfer* m_transfer;
    bool m_submitted = false;
    int m_completed = 0;
    int m_submitError = 0; // what libusb said to the submission
};

} // namespace usbtmc
