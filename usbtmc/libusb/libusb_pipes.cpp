/*
 * Carries the shared framing's transfers to libusb through the replaceable call table, and turns
 * what comes back into PipeResults. It also keeps the state of a cut call: the first transfer
 * ended by the raised interrupt starts a short grace period in resultOf(), and from then on
 * bounded() shortens deadlines to it and cutBy() hides the interrupt, so that the clean-up
 * transfers can run. setCallInterrupt() must come before each call, since it ends that state.
 */
#include "libusb_pipes.h"

#include "libusb_calls.h"
#include "libusb_errors.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace usbtmc {

namespace {

// How long an I/O error is given to turn out to be an unplug.
constexpr std::chrono::milliseconds kGoneCheck{120};
// What a cut call is given, after the interrupt cancelled one of its transfers, to leave the
// device clean: the abort a time-out gets.
constexpr std::chrono::milliseconds kCleanupGrace{200};

} // namespace

LibusbPipes::LibusbPipes(libusb_device_handle* handle, const LibusbInterface& interface)
    : m_handle(handle), m_context(interface.context), m_bulkOut(interface.bulkOut),
      m_bulkIn(interface.bulkIn), m_interruptIn(interface.interruptIn)
{
    // Endpoint 0 stands for none: the reader stays null, and its users test for that.
    if (m_interruptIn != 0) {
        m_interruptReader = std::make_unique<InterruptInReader>(handle, m_context, m_interruptIn,
                                                                interface.interruptInPacketSize);
    }
}

void LibusbPipes::setCallInterrupt(CallInterrupt* interrupt)
{
    m_interrupt = interrupt;
    // A grace period left from the previous call would shorten this call's deadlines and make it
    // deaf to its own interrupt.
    m_cleanupEnd.reset();
}

CallInterrupt* LibusbPipes::cutBy() const
{
    // The interrupt stays raised after the cut, so passing it on would cancel the abort transfers
    // as well. During clean-up the grace period alone bounds them.
    return m_cleanupEnd ? nullptr : m_interrupt.load();
}

Deadline LibusbPipes::bounded(const Deadline& deadline) const
{
    if (!m_cleanupEnd) {
        return deadline;
    }
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as none. Once the end has passed the
    // difference is negative, and the clamp below makes it 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*m_cleanupEnd - Deadline::Clock::now());
    return deadline.within(std::max(left, std::chrono::milliseconds{0}));
}

PipeResult LibusbPipes::resultOf(int error, std::size_t transferred)
{
    PipeResult result = pipeResultOfLibusb(error, transferred);
    // libusb says only that the transfer was cancelled; the call's raised interrupt says why,
    // so a cut call is aborted and ends as one on the node does.
    CallInterrupt* interrupt = m_interrupt.load();
    // All three must hold: a transfer cancelled without a raised interrupt keeps the plain
    // translation of its code.
    if (error == LIBUSB_ERROR_INTERRUPTED && interrupt != nullptr && interrupt->raised()) {
        result.error = PipeError::Interrupted;
        // Set once per call, so a second cut transfer, as when request() translates two results,
        // does not extend the time.
        if (!m_cleanupEnd) {
            m_cleanupEnd = Deadline::Clock::now() + kCleanupGrace;
        }
    }
    return result;
}

PipeResult LibusbPipes::bulkOut(std::span<const std::uint8_t> transfer, const Deadline& deadline)
{
    int sent = 0;
    // The call table takes one pointer type for both directions, hence the cast; an OUT transfer
    // only reads the buffer.
    const int error = libusbCalls().bulkTransfer(
        m_handle, m_context, m_bulkOut, const_cast<std::uint8_t*>(transfer.data()),
        static_cast<int>(transfer.size()), &sent, bounded(deadline), cutBy());
    return resultOf(error, static_cast<std::size_t>(std::max(sent, 0)));
}

PipeResult LibusbPipes::bulkOutSeries(const OutTransferSource& next, const Deadline& deadline,
                                      std::size_t& done)
{
    int moved = 0;
    const int error = libusbCalls().bulkOutSeries(m_handle, m_context, m_bulkOut, next,
                                                  bounded(deadline), &done, &moved, cutBy());
    // The count covers only the transfer that failed; those the device took whole are in `done`.
    return resultOf(error, static_cast<std::size_t>(std::max(moved, 0)));
}

PipeResult LibusbPipes::bulkIn(std::span<std::uint8_t> buffer, const Deadline& deadline)
{
    int received = 0;
    const int error = libusbCalls().bulkTransfer(m_handle, m_context, m_bulkIn, buffer.data(),
                                                 static_cast<int>(buffer.size()), &received,
                                                 bounded(deadline), cutBy());
    return resultOf(error, static_cast<std::size_t>(std::max(received, 0)));
}

PipeResult LibusbPipes::request(std::span<const std::uint8_t> request,
                                std::span<std::uint8_t> buffer, const Deadline& deadline,
                                PipeResult& sent)
{
    int received = 0;
    int requestSent = 0;
    int sendError = 0;
    const int error = libusbCalls().requestThenIn(
        m_handle, m_context, m_bulkOut, const_cast<std::uint8_t*>(request.data()),
        static_cast<int>(request.size()), &requestSent, m_bulkIn, buffer.data(),
        static_cast<int>(buffer.size()), &received, bounded(deadline), &sendError, cutBy());
    // If the request itself failed, requestThenIn returns the same error for the answer, so both
    // results report it. Translating the request first starts the grace period at the earlier of
    // the two.
    sent = resultOf(sendError, static_cast<std::size_t>(std::max(requestSent, 0)));
    return resultOf(error, static_cast<std::size_t>(std::max(received, 0)));
}

PipeResult LibusbPipes::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::span<std::uint8_t> answer,
                                const Deadline& deadline)
{
    const int result = libusbCalls().controlTransfer(
        m_handle, m_context, requestType, request, value, index, answer.data(),
        static_cast<std::uint16_t>(answer.size()), bounded(deadline).remainingMs(), cutBy());
    // A result above 0 is the number of bytes moved; 0 and errors count as none moved.
    return resultOf(result, result > 0 ? static_cast<std::size_t>(result) : 0);
}

PipeResult LibusbPipes::clearHalt(std::uint8_t endpoint)
{
    return pipeResultOfLibusb(libusbCalls().clearHalt(m_handle, endpoint));
}

PipeResult LibusbPipes::interruptIn(std::span<std::uint8_t> buffer, const Deadline& deadline)
{
    if (!m_interruptReader) {
        return {PipeError::Io, 0, "no interrupt-IN endpoint"};
    }
    // The reader does the waiting, but under the same grace period and interrupt as the other
    // pipes.
    return m_interruptReader->next(buffer, bounded(deadline), cutBy());
}

// Asks the device for its status until it answers, libusb reports it gone, or the time is up. With
// each try using its full 50 ms and a 10 ms pause, tries start at about 0 and 60 ms and the check
// ends at 120 ms; errors that return at once allow about a dozen.
bool LibusbPipes::deviceGone()
{
    const Deadline deadline(kGoneCheck);
    while (!deadline.expired()) {
        std::array<std::uint8_t, 2> status{};
        // Not cut by a close: the check is short, and says whether the device is still there.
        const int result = libusbCalls().controlTransfer(
            m_handle, m_context, 0x80, 0 /* GET_STATUS */, 0, 0, status.data(), status.size(),
            std::min(deadline.remainingMs(), 50u), nullptr);
        // Any answer, even an empty one, proves the device is still there.
        if (result >= 0) {
            return false;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            return true;
        }
        // Other errors prove nothing yet, as an unplug may show up as an I/O error first; the
        // pause keeps the loop from spinning on them.
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    // Undecided counts as present, so the caller's original error stands.
    return false;
}

} // namespace usbtmc
