// One bulk transfer submitted without waiting for it, so that others can be queued while it is
// under way (the bulk-IN that takes an answer while the request for it goes out, the next
// megabyte of a write); waited for, or cancelled, by its owner.
//
// libusb is given no time-out of its own: a transfer with one costs a clock reading at
// submission and a timer rearmed at submission and completion, each a system call. The waits
// end at the caller's deadline instead, as the time-out of the poll libusb makes, and cancel
// the transfer there.
//
// Another thread may be handling libusb's events meanwhile (the interrupt-IN of service
// requests): the waits go through libusb_handle_events_timeout_completed, which then waits for
// that thread's round of event handling instead of polling itself, so a completion is seen
// whichever thread reaps it.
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
    // Submits at once to the endpoint (bulk-IN or bulk-OUT by its address). The buffer must
    // outlive the transfer.
    BulkTransfer(libusb_device_handle* handle, libusb_context* context, std::uint8_t endpoint,
                 std::span<std::uint8_t> buffer);
    // Cancels a transfer still pending and waits until libusb is done with it.
    ~BulkTransfer();
    BulkTransfer(const BulkTransfer&) = delete;
    BulkTransfer& operator=(const BulkTransfer&) = delete;

    bool submitted() const { return m_submitted; }
    // libusb has given it back (or never took it).
    bool finished() const { return !m_submitted || m_completed != 0; }

    // Until the transfer ends: LIBUSB_SUCCESS or the error as libusb_bulk_transfer gives it,
    // with the bytes moved in `transferred` either way. At the deadline it is cancelled and
    // ends in LIBUSB_ERROR_TIMEOUT, with what it moved until then.
    int wait(int& transferred, const Deadline& deadline);
    // One round of libusb's event handling, no longer than until the deadline (or this
    // transfer's end); false, without waiting, once the deadline has passed.
    bool handleEvents(const Deadline& deadline);
    // The deadline passed: cancels it, to end in LIBUSB_ERROR_TIMEOUT unless it completed.
    void expire();
    // Waits, however long libusb takes, for a transfer cancelled or about to end.
    int finish(int& transferred);
    void cancel();
    // Asks libusb to cancel without waiting; safe from another thread while wait() runs.
    void requestCancel();

  private:
    libusb_context* m_context;
    libusb_transfer* m_transfer;
    bool m_submitted = false;
    bool m_expired = false; // cancelled at its deadline
    int m_completed = 0;
    int m_submitError = 0; // what libusb said to the submission
};

} // namespace usbtmc
