#include "libusb_calls.h"

#include "bulk_transfer.h"
#include "call_interrupt.h"
#include "control_transfer.h"
#include "interrupt_transfer.h"

#include <libusb.h>

#include <array>
#include <mutex>
#include <optional>
#include <span>

namespace usbtmc {

namespace {

// Bulk-OUT transfers of a series in flight at once: while the bus moves one, the next is queued
// behind it and a third filled; a few megabytes at most, well within usbfs's own limit.
constexpr std::size_t kOutInFlight = 4;

int bulkTransfer(libusb_device_handle* handle, libusb_context* context, unsigned char endpoint,
                 unsigned char* data, int length, int* transferred, const Deadline& deadline,
                 CallInterrupt* interrupt)
{
    BulkTransfer transfer(handle, context, endpoint,
                          std::span(data, static_cast<std::size_t>(length)));
    const CallInterrupt::Watch watch(interrupt, [&transfer] { transfer.requestCancel(); });
    return transfer.wait(*transferred, deadline);
}

int controlTransfer(libusb_device_handle* handle, libusb_context* context, std::uint8_t requestType,
                    std::uint8_t request, std::uint16_t value, std::uint16_t index,
                    unsigned char* data, std::uint16_t length, unsigned int timeoutMs,
                    CallInterrupt* interrupt)
{
    ControlTransfer transfer(handle, context, requestType, request, value, index,
                             std::span(data, length),
                             Deadline(std::chrono::milliseconds{timeoutMs}));
    const CallInterrupt::Watch watch(interrupt, [&transfer] { transfer.requestCancel(); });
    return transfer.wait();
}

int requestThenIn(libusb_device_handle* handle, libusb_context* context, unsigned char outEndpoint,
                  unsigned char* request, int requestLength, int* sent, unsigned char inEndpoint,
                  unsigned char* buffer, int bufferLength, int* received, const Deadline& deadline,
                  int* sendError, CallInterrupt* interrupt)
{
    BulkTransfer out(handle, context, outEndpoint,
                     std::span(request, static_cast<std::size_t>(requestLength)));
    BulkTransfer in(handle, context, inEndpoint,
                    std::span(buffer, static_cast<std::size_t>(bufferLength)));
    const CallInterrupt::Watch watch(interrupt, [&out, &in] {
        out.requestCancel();
        in.requestCancel();
    });
    // The round of event handling that reaps the request often reaps a quick answer too.
    *sendError = out.wait(*sent, deadline);
    *received = 0;
    if (*sendError != LIBUSB_SUCCESS) {
        in.cancel();
        return *sendError;
    }
    return in.wait(*received, deadline);
}

// The transfers of a series under way, oldest first, in a ring; the call's interrupt cancels
// every one from another thread, and none is submitted once it has.
class OutSeries {
  public:
    OutSeries(libusb_device_handle* handle, libusb_context* context, unsigned char endpoint)
        : m_handle(handle), m_context(context), m_endpoint(endpoint)
    {
    }

    std::size_t count() const { return m_count; }
    bool full() const { return m_count == kOutInFlight; }
    std::vector<std::uint8_t>& nextBuffer() { return m_slots[index(m_count)].buffer; }
    BulkTransfer& oldest() { return *m_slots[m_first].transfer; }
    std::size_t oldestSize() const { return m_slots[m_first].buffer.size(); }

    // False once the interrupt is raised: the buffer from nextBuffer() is not sent.
    bool submitNext()
    {
        const std::scoped_lock lock(m_mutex);
        if (m_interrupted) {
            return false;
        }
        Slot& slot = m_slots[index(m_count)];
        slot.transfer.emplace(m_handle, m_context, m_endpoint, std::span(slot.buffer));
        ++m_count;
        return true;
    }
    void dropOldest()
    {
        const std::scoped_lock lock(m_mutex);
        m_slots[m_first].transfer.reset();
        m_first = index(1);
        --m_count;
    }
    // The newest first, so that none behind the oldest starts once the oldest is taken off.
    void cancelAll(bool expired)
    {
        const std::scoped_lock lock(m_mutex);
        m_interrupted = m_interrupted || !expired;
        for (std::size_t i = m_count; i-- > 0;) {
            BulkTransfer& transfer = *m_slots[index(i)].transfer;
            if (expired) {
                transfer.expire();
            } else {
                transfer.requestCancel();
            }
        }
    }
    // After cancelAll(): waits for every one of them to be given back.
    void finishAll()
    {
        while (m_count > 0) {
            int moved = 0;
            oldest().finish(moved);
            dropOldest();
        }
    }

  private:
    struct Slot {
        std::vector<std::uint8_t> buffer;
        std::optional<BulkTransfer> transfer;
    };
    std::size_t index(std::size_t fromFirst) const { return (m_first + fromFirst) % kOutInFlight; }

    libusb_device_handle* m_handle;
    libusb_context* m_context;
    unsigned char m_endpoint;
    std::array<Slot, kOutInFlight> m_slots;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    std::mutex m_mutex; // the transfers against the interrupt's thread
    bool m_interrupted = false;
};

int bulkOutSeries(libusb_device_handle* handle, libusb_context* context, unsigned char endpoint,
                  const OutTransferSource& next, const Deadline& deadline, std::size_t* done,
                  int* moved, CallInterrupt* interrupt)
{
    *done = 0;
    *moved = 0;
    OutSeries series(handle, context, endpoint);
    const CallInterrupt::Watch watch(interrupt, [&series] { series.cancelAll(false); });
    bool more = true;
    bool expired = false;
    bool interrupted = false;
    int error = LIBUSB_SUCCESS;
    while (error == LIBUSB_SUCCESS) {
        // Past the deadline nothing goes out behind a cancelled transfer; a transfer submitted
        // with none left in flight times out at once, and its abort names it.
        while (more && !series.full() && !(expired && series.count() > 0)) {
            more = next(series.nextBuffer());
            if (more && !series.submitNext()) {
                // Those in flight were cancelled with it; what they moved still counts.
                interrupted = true;
                more = false;
            }
        }
        if (series.count() == 0) {
            if (interrupted) {
                error = LIBUSB_ERROR_INTERRUPTED; // the transfer taken last never went out
            }
            break;
        }
        BulkTransfer& oldest = series.oldest();
        while (!oldest.finished()) {
            if (!oldest.handleEvents(deadline)) {
                expired = true;
                series.cancelAll(true);
                break;
            }
        }
        error = oldest.finish(*moved);
        if (error == LIBUSB_SUCCESS &&
            fellShort(static_cast<std::size_t>(*moved), series.oldestSize())) {
            error = LIBUSB_ERROR_IO;
        }
        if (error == LIBUSB_SUCCESS) {
            ++*done;
            *moved = 0;
            series.dropOldest();
        }
    }
    if (series.count() > 0) {
        if (error != LIBUSB_ERROR_TIMEOUT) {
            series.cancelAll(false);
        }
        series.finishAll();
    }
    return error;
}

} // namespace

LibusbCalls& libusbCalls()
{
    static LibusbCalls calls{bulkTransfer,    cancellableInterruptTransfer,
                             controlTransfer, libusb_clear_halt,
                             requestThenIn,   bulkOutSeries};
    return calls;
}

} // namespace usbtmc
