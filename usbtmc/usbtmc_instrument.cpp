#include "usbtmc_instrument.h"

#include "io_timeout.h"
#include "libusb_status.h"
#include "response_assembler.h"
#include "usbtmc_header.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace usbtmc {

namespace {

// Large answers come in several requests; this keeps each transfer's buffer modest.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr std::size_t kMaxOutPayload = 64 * 1024;

unsigned timeoutMs()
{
    return static_cast<unsigned>(ioTimeout().count());
}

std::size_t roundUp(std::size_t size, std::size_t multiple)
{
    return (size + multiple - 1) / multiple * multiple;
}

} // namespace

UsbtmcInstrument::UsbtmcInstrument(libusb_device_handle* handle, const UsbtmcInterface& interface)
    : m_handle(handle), m_interface(interface), m_control(handle, interface)
{
}

ViStatus UsbtmcInstrument::open(const UsbtmcInterface& interface,
                                std::unique_ptr<UsbtmcInstrument>& opened)
{
    libusb_device_handle* handle = nullptr;
    const int error = libusb_open(interface.device, &handle);
    if (error != LIBUSB_SUCCESS) {
        return statusFromLibusb(error);
    }
    std::unique_ptr<UsbtmcInstrument> instrument(new UsbtmcInstrument(handle, interface));
    const ViStatus status = instrument->claim();
    if (viFailed(status)) {
        return status;
    }
    instrument->m_control.clear();
    instrument->m_control.readCapabilities();
    opened = std::move(instrument);
    return VI_SUCCESS;
}

UsbtmcInstrument::~UsbtmcInstrument()
{
    if (m_claimed) {
        libusb_release_interface(m_handle, m_interface.interfaceNumber);
    }
    if (m_reattachKernelDriver) {
        libusb_attach_kernel_driver(m_handle, m_interface.interfaceNumber);
    }
    libusb_close(m_handle);
}

ViStatus UsbtmcInstrument::claim()
{
    const int number = m_interface.interfaceNumber;
    if (libusb_kernel_driver_active(m_handle, number) == 1) {
        const int error = libusb_detach_kernel_driver(m_handle, number);
        if (error != LIBUSB_SUCCESS) {
            return error == LIBUSB_ERROR_ACCESS ? VI_ERROR_NPERMISSION : VI_ERROR_RSRC_BUSY;
        }
        m_reattachKernelDriver = true;
    }
    const int error = libusb_claim_interface(m_handle, number);
    if (error != LIBUSB_SUCCESS) {
        return statusFromLibusb(error);
    }
    m_claimed = true;
    if (m_interface.altSetting != 0) {
        return statusFromLibusb(
            libusb_set_interface_alt_setting(m_handle, number, m_interface.altSetting));
    }
    return VI_SUCCESS;
}

ViStatus UsbtmcInstrument::sendTransfer(std::uint8_t tag, std::span<const std::uint8_t> transfer)
{
    int sent = 0;
    const int error = libusb_bulk_transfer(m_handle, m_interface.bulkOut,
                                           const_cast<std::uint8_t*>(transfer.data()),
                                           static_cast<int>(transfer.size()), &sent, timeoutMs());
    if (error == LIBUSB_ERROR_TIMEOUT) {
        m_control.abortBulkOut(tag);
    }
    if (error == LIBUSB_ERROR_PIPE) {
        libusb_clear_halt(m_handle, m_interface.bulkOut);
    }
    return statusFromLibusb(error);
}

int UsbtmcInstrument::receiveTransfer(std::span<std::uint8_t> buffer, int& received)
{
    received = 0;
    return libusb_bulk_transfer(m_handle, m_interface.bulkIn, buffer.data(),
                                static_cast<int>(buffer.size()), &received, timeoutMs());
}

ViStatus UsbtmcInstrument::write(std::string_view bytes, bool endOfMessage)
{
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
        const ViStatus status = sendTransfer(tag, transfer);
        if (viFailed(status)) {
            return status;
        }
        offset += size;
    } while (offset < bytes.size());
    return VI_SUCCESS;
}

UsbtmcInstrument::ReadResult UsbtmcInstrument::read(std::size_t maxBytes)
{
    ReadResult result;
    bool endOfMessage = false;
    while (!endOfMessage && result.data.size() < maxBytes) {
        const std::size_t before = result.data.size();
        result.status =
            requestAnswer(std::min(maxBytes - before, kMaxRequest), result.data, endOfMessage);
        if (viFailed(result.status)) {
            return result;
        }
        if (result.data.size() == before && !endOfMessage) {
            // An answer with no data and no END would have the host ask for ever.
            result.status = VI_ERROR_IO;
            return result;
        }
    }
    result.status = endOfMessage ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
    return result;
}

ViStatus UsbtmcInstrument::requestAnswer(std::size_t wanted, std::string& data, bool& endOfMessage)
{
    const std::uint8_t tag = m_tags.next();
    const auto requested = static_cast<std::uint32_t>(wanted);
    const Header request = encodeRequestDevDepMsgIn(tag, requested);
    const ViStatus sent = sendTransfer(tag, request);
    if (viFailed(sent)) {
        return sent;
    }

    ResponseAssembler assembler(tag, requested);
    std::vector<std::uint8_t> buffer;
    while (assembler.needsMore()) {
        // One packet more than the answer can fill, so that an answer ending on a packet
        // boundary is ended by its zero-length packet and leaves none behind.
        const std::size_t packet = m_interface.bulkInPacketSize;
        buffer.resize(roundUp(assembler.nextTransferLimit(), packet) + packet);
        int received = 0;
        const int error = receiveTransfer(buffer, received);
        if (error != LIBUSB_SUCCESS) {
            if (error == LIBUSB_ERROR_TIMEOUT) {
                m_control.abortBulkIn(tag);
            } else if (error == LIBUSB_ERROR_PIPE) {
                libusb_clear_halt(m_handle, m_interface.bulkIn);
            }
            return statusFromLibusb(error);
        }
        assembler.feed(std::span(buffer).first(static_cast<std::size_t>(received)));
    }
    if (assembler.failed()) {
        // Whatever else the device has queued for this transfer goes, so the next one starts
        // clean.
        m_control.abortBulkIn(tag);
        return VI_ERROR_IO;
    }
    data += assembler.payload();
    endOfMessage = assembler.endOfMessage();
    return VI_SUCCESS;
}

} // namespace usbtmc
