/*
 * Opens a USBTMC interface and holds it claimed for as long as the object lives. open() builds the
 * object around the fresh handle, claims the interface, clears the device, reads its capabilities
 * and only then composes the description from them and the string descriptors. Service requests
 * are left to the interrupt-IN reader of the pipes, which may have no such reader; status reads
 * look there first and fall back to the shared message code.
 */
#include "libusb_device.h"

#include "libusb_errors.h"
#include "usbtmc_description.h"
#include "usbtmc_log.h"

#include <libusb.h>

#include <array>

namespace usbtmc {

LibusbDevice::LibusbDevice(libusb_device_handle* handle, const LibusbInterface& interface)
    : m_handle(handle), m_interface(interface), m_pipes(handle, interface),
      m_messages(m_pipes, interface)
{
}

std::string LibusbDevice::stringDescriptor(std::uint8_t index) const
{
    // Index 0 means the device has no such string, so it is not asked. An error, which libusb
    // returns below 0, also ends as an empty string, so a missing name does not fail the open.
    std::array<unsigned char, 256> text{};
    const int length = index == 0
                           ? 0
                           : libusb_get_string_descriptor_ascii(m_handle, index, text.data(),
                                                                static_cast<int>(text.size()));
    return length > 0 ? std::string(reinterpret_cast<const char*>(text.data()),
                                    static_cast<std::size_t>(length))
                      : std::string();
}

ViStatus LibusbDevice::open(const LibusbInterface& interface,
                            std::shared_ptr<libusb_context> context,
                            std::unique_ptr<LibusbDevice>& opened)
{
    libusb_device_handle* handle = nullptr;
    const int error = libusb_open(interface.device, &handle);
    if (error != LIBUSB_SUCCESS) {
        const ViStatus status = statusOfLibusb(error);
        logFailure(interface.name, "open", "device cannot be opened", error, status);
        return status;
    }
    // From here the object owns the handle: every later return before the hand-over closes it
    // through the destructor, which also releases the interface if it was claimed.
    std::unique_ptr<LibusbDevice> instrument(new LibusbDevice(handle, interface));
    instrument->m_context = std::move(context);
    const ViStatus status = instrument->claim();
    if (viFailed(status)) {
        return status;
    }
    // A device that mishandles the clear is still usable for messages, so the open goes on.
    const Deadline deadline(benchtalk::kDefaultIoTimeout);
    UsbtmcControl& control = instrument->m_messages.control();
    control.clear(deadline);
    control.readCapabilities(deadline);
    // Must follow readCapabilities(), which fetches what this returns; the description below is
    // built from it.
    const Usb488Capabilities usb488 = control.usb488Capabilities();
    instrument->m_description =
        describeInterface(interface, instrument->stringDescriptor(interface.manufacturerString),
                          instrument->stringDescriptor(interface.productString), usb488);
    // The caller's pointer is set only on full success; a failed open leaves it as it was.
    opened = std::move(instrument);
    return VI_SUCCESS;
}

LibusbDevice::~LibusbDevice()
{
    // An open that failed in claim() before the interface was taken has nothing to release, only
    // the handle to close.
    if (m_claimed) {
        libusb_release_interface(m_handle, m_interface.interfaceNumber);
    }
    libusb_close(m_handle);
}

ViStatus LibusbDevice::watch(ServiceRequestSink* sink)
{
    InterruptInReader* reader = m_pipes.interruptReader();
    if (reader == nullptr) {
        return VI_ERROR_NSUP_OPER;
    }
    reader->watch(sink);
    return VI_SUCCESS;
}

void LibusbDevice::unwatch(ServiceRequestSink* sink)
{
    if (InterruptInReader* reader = m_pipes.interruptReader()) {
        reader->unwatch(sink);
    }
}

ViStatus LibusbDevice::readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout)
{
    if (InterruptInReader* reader = m_pipes.interruptReader()) {
        // The status is taken out of the reader, so one service request answers one read; the next
        // read without a new request goes to the device.
        if (const std::optional<std::uint8_t> requested = reader->takeRequestStatus()) {
            statusByte = *requested;
            return VI_SUCCESS;
        }
    }
    return UsbtmcMessageConnection::readStatusByte(statusByte, timeout);
}

ViStatus LibusbDevice::claim()
{
    const int number = m_interface.interfaceNumber;
    // Only 1 means a driver is attached. 0 and the errors, such as a platform that cannot tell, go
    // on to the claim, which gives the final answer.
    if (libusb_kernel_driver_active(m_handle, number) == 1) {
        logFailure(m_interface.name, "claim", "a kernel driver holds the interface", 0,
                   VI_ERROR_RSRC_BUSY);
        return VI_ERROR_RSRC_BUSY;
    }
    int error = libusb_claim_interface(m_handle, number);
    if (error == LIBUSB_SUCCESS) {
        // Set before the alternate setting is chosen, so that if that step fails the destructor
        // still releases the interface.
        m_claimed = true;
        if (m_interface.altSetting != 0) {
            error = libusb_set_interface_alt_setting(m_handle, number, m_interface.altSetting);
        }
    }
    if (error != LIBUSB_SUCCESS) {
        const ViStatus status = statusOfLibusb(error);
        logFailure(m_interface.name, "claim", "interface cannot be claimed", error, status);
        return status;
    }
    return VI_SUCCESS;
}

} // namespace usbtmc
