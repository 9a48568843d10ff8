#include "usbtmc_instrument.h"

#include "bulk_transfer.h"
#include "libusb_status.h"
#include "response_assembler.h"
#include "usbtmc_header.h"
#include "usbtmc_log.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace usbtmc {

namespace {

// Large answers come in several requests; this keeps each transfer's buffer modest.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr std::size_t kMaxOutPayload = 64 * 1024;

// What an abort may add to a call that timed out: a device that answers needs a few control
// transfers; one that does not is given up on and cleared before the next message.
constexpr std::chrono::milliseconds kAbortBound{120};

// After a short packet before TransferSize bytes, how long to wait for the rest from a device
// that sends its answer in several transfers under one header; a device that overstated
// TransferSize has its answer returned after this, not after the whole time-out.
constexpr std::chrono::milliseconds kRestOfAnswerWait{40};

std::size_t roundUp(std::size_t size, std::size_t multiple)
{
    return (size + multiple - 1) / multiple * multiple;
}

} // namespace

UsbtmcInstrument::UsbtmcInstrument(libusb_device_handle* handle, const UsbtmcInterface& interface)
    : m_handle(handle), m_interface(interface), m_control(handle, interface)
{
}

std::string UsbtmcInstrument::stringDescriptor(std::uint8_t index) const
{
    std::array<unsigned char, 256> text{};
    // Index 0 means the device has no such string. That case and a failed read both give an empty
    // string, so a missing name does not stop the open.
    const int length = index == 0
                           ? 0
                           : libusb_get_string_descriptor_ascii(m_handle, index, text.data(),
                                                                static_cast<int>(text.size()));
    return length > 0 ? std::string(reinterpret_cast<const char*>(text.data()),
                                    static_cast<std::size_t>(length))
                      : std::string();
}

ViStatus UsbtmcInstrument::open(const UsbtmcInterface& interface,
                                std::unique_ptr<UsbtmcInstrument>& opened)
{
    libusb_device_handle* handle = nullptr;
    const int error = libusb_open(interface.device, &handle);
    if (error != LIBUSB_SUCCESS) {
        const ViStatus status = statusFromLibusb(error);
        logFailure(interface.name, "open", "device cannot be opened", error, status);
        return status;
    }
    std::unique_ptr<UsbtmcInstrument> instrument(new UsbtmcInstrument(handle, interface));
    const ViStatus status = instrument->claim();
    if (viFailed(status)) {
        return status;
    }
    // A device that mishandles the clear is still usable for messages, so the open goes on.
    const Deadline deadline(benchtalk::kDefaultIoTimeout);
    instrument->m_control.clear(deadline);
    instrument->m_control.readCapabilities(deadline);
    const Usb488Capabilities usb488 = instrument->m_control.usb488Capabilities();
    InstrumentDescription& description = instrument->m_description;
    description.resourceName = interface.name;
    description.vendorId = interface.vendorId;
    description.productId = interface.productId;
    description.serialNumber = interface.serial;
    description.manufacturerName = instrument->stringDescriptor(interface.manufacturerString);
    description.modelName = instrument->stringDescriptor(interface.productString);
    description.interfaceNumber = interface.interfaceNumber;
    description.usb488 = interface.usb488;
    description.trigger = usb488.trigger;
    description.remoteLocal = usb488.remoteLocal;
    description.ieee4882 = usb488.ieee4882;
    description.maxInterruptSize = interface.interruptInPacketSize;
    opened = std::move(instrument);
    return VI_SUCCESS;
}

UsbtmcInstrument::~UsbtmcInstrument()
{
    // False when the claim was refused, where there is nothing to release. The release needs an
    // open handle, so it comes before the close.
    if (m_claimed) {
        libusb_release_interface(m_handle, m_interface.interfaceNumber);
    }
    libusb_close(m_handle);
}

ViStatus UsbtmcInstrument::claim()
{
    const int number = m_interface.interfaceNumber;
    // Only 1 means a driver is bound. 0 and the negative error codes, such as on a platform that
    // cannot tell, go on to the claim, which reports its own failure.
    if (libusb_kernel_driver_active(m_handle, number) == 1) {
        logFailure(m_interface.name, "claim", "a kernel driver holds the interface", 0,
                   VI_ERROR_RSRC_BUSY);
        return VI_ERROR_RSRC_BUSY;
    }
    int error = libusb_claim_interface(m_handle, number);
    if (error == LIBUSB_SUCCESS) {
        // Set before the alternate setting is chosen, so that the interface is released even if
        // that next step fails.
        m_claimed = true;
        if (m_interface.altSetting != 0) {
            error = libusb_set_interface_alt_setting(m_handle, number, m_interface.altSetting);
        }
    }
    if (error != LIBUSB_SUCCESS) {
        const ViStatus status = statusFromLibusb(error);
        logFailure(m_interface.name, "claim", "interface cannot be claimed", error, status);
        return status;
    }
    return VI_SUCCESS;
}

void UsbtmcInstrument::abortBulkIn(std::uint8_t tag)
{
    if (!m_control.abortBulkIn(tag, Deadline(kAbortBound))) {
        m_needsClear = true;
    }
}

bool UsbtmcInstrument::deviceGone() const
{
    // The transfer fails as the port goes away; the device is marked gone a moment later.
    const Deadline deadline(kAbortBound);
    while (!deadline.expired()) {
        std::array<std::uint8_t, 2> status{};
        const int result =
            libusb_control_transfer(m_handle, 0x80, 0 /* GET_STATUS */, 0, 0, status.data(),
                                    status.size(), std::min(deadline.remainingMs(), 50u));
        if (result >= 0) {
            return false;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

ViStatus UsbtmcInstrument::bulkFailed(const char* step, int error, std::uint8_t endpoint,
                                      std::uint8_t tag)
{
    if (error == LIBUSB_ERROR_IO && deviceGone()) {
        error = LIBUSB_ERROR_NO_DEVICE;
    }
    const ViStatus status = statusFromLibusb(error);
    logFailure(m_interface.name, step, "transfer failed", error, status);
    if (error == LIBUSB_ERROR_TIMEOUT) {
        if (endpoint == m_interface.bulkIn) {
            abortBulkIn(tag);
        } else if (!m_control.abortBulkOut(tag, Deadline(kAbortBound))) {
            m_needsClear = true;
        }
    } else if (error == LIBUSB_ERROR_PIPE) {
        // A halted endpoint: the halt is cleared now, and the device's half-done transfer by
        // the clear before the next message.
        const int cleared = libusb_clear_halt(m_handle, endpoint);
        if (cleared != LIBUSB_SUCCESS) {
            logFailure(m_interface.name, "clear halt", "refused", cleared,
                       statusFromLibusb(cleared));
        }
        m_needsClear = true;
    }
    return status;
}

ViStatus UsbtmcInstrument::sendTransfer(std::uint8_t tag, std::span<const std::uint8_t> transfer,
                                        const Deadline& deadline)
{
    int sent = 0;
    const int error = libusb_bulk_transfer(
        m_handle, m_interface.bulkOut, const_cast<std::uint8_t*>(transfer.data()),
        static_cast<int>(transfer.size()), &sent, deadline.remainingMs());
    if (error != LIBUSB_SUCCESS) {
        return bulkFailed("bulk-OUT", error, m_interface.bulkOut, tag);
    }
    return VI_SUCCESS;
}

ViStatus UsbtmcInstrument::write(std::string_view bytes, bool endOfMessage,
                                 std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    if (m_needsClear) {
        // A device that does not take the clear either may still take the message.
        m_needsClear = !m_control.clear(deadline.within(kAbortBound));
    }
    std::size_t offset = 0;
    do {
        const std::size_t size = std::min(bytes.size() - offset, kMaxOutPayload);
        const bool last = offset + size == bytes.size();
        if (size == 0 && !endOfMessage) {
            return VI_SUCCESS;
        }
        const std::uint8_t tag = m_tags.next();
        const Header header =
            encodeDevDepMsgOut(tag, static_cast<std::uint32_t>(size), endOfMessage && last);
        std::vector<std::uint8_t> transfer(paddedSize(kHeaderSize + size), 0);
        std::copy(header.begin(), header.end(), transfer.begin());
        std::copy_n(bytes.data() + offset, size, transfer.begin() + kHeaderSize);
        const ViStatus status = sendTransfer(tag, transfer, deadline);
        if (viFailed(status)) {
            return status;
        }
        offset += size;
    } while (offset < bytes.size());
    return VI_SUCCESS;
}

UsbtmcInstrument::ReadResult UsbtmcInstrument::read(std::size_t maxBytes,
                                                    std::chrono::milliseconds timeout)
{
    // One deadline for every request the answer takes.
    const Deadline deadline(timeout);
    ReadResult result;
    bool endOfMessage = false;
    while (!endOfMessage && result.data.size() < maxBytes) {
        const std::size_t before = result.data.size();
        result.status = requestAnswer(std::min(maxBytes - before, kMaxRequest), result.data,
                                      endOfMessage, deadline);
        if (viFailed(result.status)) {
            result.data.clear();
            return result;
        }
        if (result.data.size() == before && !endOfMessage) {
            // An answer with no data and no END would have the host ask for ever.
            logFailure(m_interface.name, "read", "empty answer without END", 0, VI_ERROR_IO);
            result.data.clear();
            result.status = VI_ERROR_IO;
            return result;
        }
    }
    result.status = endOfMessage ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
    return result;
}

ViStatus UsbtmcInstrument::requestAnswer(std::size_t wanted, std::string& data, bool& endOfMessage,
                                         const Deadline& deadline)
{
    const std::uint8_t tag = m_tags.next();
    const auto requested = static_cast<std::uint32_t>(wanted);
    ResponseAssembler assembler(tag, requested);
    const std::size_t packet = m_interface.bulkInPacketSize;
    // One packet more than the answer can fill, so that an answer ending on a packet boundary
    // is ended by its zero-length packet and leaves none behind.
    const auto bufferSize = [&] { return roundUp(assembler.nextTransferLimit(), packet) + packet; };
    std::vector<std::uint8_t> buffer(bufferSize());

    // The first bulk-IN transfer is queued while the request goes out, so the answer is taken
    // the moment the device has it, with no round of submitting in between.
    Header request = encodeRequestDevDepMsgIn(tag, requested);
    BulkTransfer requestOut(m_handle, m_interface.context, m_interface.bulkOut, request, deadline);
    BulkTransfer first(m_handle, m_interface.context, m_interface.bulkIn, buffer, deadline);
    int sent = 0;
    const int sendError = requestOut.wait(sent);
    if (sendError != LIBUSB_SUCCESS) {
        first.cancel();
        return bulkFailed("bulk-OUT", sendError, m_interface.bulkOut, tag);
    }
    bool firstPending = first.submitted();
    while (assembler.needsMore()) {
        const bool mayEndShort = assembler.canEndShort();
        const Deadline wait = mayEndShort ? deadline.within(kRestOfAnswerWait) : deadline;
        int received = 0;
        int error = LIBUSB_SUCCESS;
        if (firstPending) {
            error = first.wait(received);
            firstPending = false;
        } else {
            buffer.resize(bufferSize());
            error = libusb_bulk_transfer(m_handle, m_interface.bulkIn, buffer.data(),
                                         static_cast<int>(buffer.size()), &received,
                                         wait.remainingMs());
        }
        if (received > 0 || error == LIBUSB_SUCCESS) {
            assembler.feed(std::span(buffer).first(static_cast<std::size_t>(received)));
            if (!assembler.needsMore()) {
                break;
            }
        }
        if (error == LIBUSB_ERROR_TIMEOUT && mayEndShort && !deadline.expired()) {
            assembler.endShort(); // no more came: the device overstated TransferSize
        } else if (error != LIBUSB_SUCCESS) {
            return bulkFailed("bulk-IN", error, m_interface.bulkIn, tag);
        }
    }
    if (assembler.failed()) {
        logFailure(m_interface.name, "bulk-IN answer", stateName(assembler.state()), 0,
                   VI_ERROR_IO);
        // Whatever else the device has queued for this transfer goes, so the next one starts
        // clean.
        abortBulkIn(tag);
        return VI_ERROR_IO;
    }
    data += assembler.payload();
    endOfMessage = assembler.endOfMessage();
    return VI_SUCCESS;
}

} // namespace usbtmc

namespace usbtmc {

ViStatus UsbtmcInstrument::clear(std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    m_needsClear = !m_control.clear(deadline);
    if (!m_needsClear) {
        return VI_SUCCESS;
    }
    return deadline.expired() ? VI_ERROR_TMO : VI_ERROR_IO;
}

ViStatus UsbtmcInstrument::readStatusByte(std::uint8_t& statusByte,
                                          std::chrono::milliseconds timeout)
{
    if (!m_interface.usb488) {
        return VI_ERROR_NSUP_OPER; // READ_STATUS_BYTE is a USB488 request
    }
    m_statusTag = m_statusTag >= 127 ? 2 : static_cast<std::uint8_t>(m_statusTag + 1);
    return m_control.readStatusByte(m_statusTag, statusByte, Deadline(timeout));
}

ViStatus UsbtmcInstrument::assertTrigger(std::chrono::milliseconds timeout)
{
    if (!m_control.usb488Capabilities().trigger) {
        return VI_ERROR_NSUP_OPER;
    }
    const std::uint8_t tag = m_tags.next();
    const Header trigger = encodeTrigger(tag);
    return sendTransfer(tag, trigger, Deadline(timeout));
}

ViStatus UsbtmcInstrument::remote(RemoteRequest request, std::chrono::milliseconds timeout)
{
    if (!m_control.usb488Capabilities().remoteLocal) {
        return VI_ERROR_NSUP_OPER;
    }
    const Deadline deadline(timeout);
    switch (request) {
    case RemoteRequest::AssertRen:
        return m_control.usb488Request(Usb488Request::RenControl, 1, deadline);
    case RemoteRequest::DeassertRen:
        return m_control.usb488Request(Usb488Request::RenControl, 0, deadline);
    case RemoteRequest::GoToLocal:
        return m_control.usb488Request(Usb488Request::GoToLocal, 0, deadline);
    case RemoteRequest::LocalLockout:
        return m_control.usb488Request(Usb488Request::LocalLockout, 0, deadline);
    }
    return VI_ERROR_NSUP_OPER;
}

} // namespace usbtmc
