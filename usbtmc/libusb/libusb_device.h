// One open USBTMC interface through libusb, shared by the sessions of one resource manager
// (LibusbSession): claiming it, clearing it, and moving messages both ways through the framing
// both roads share.
#pragma once

#include "libusb_interface.h"
#include "libusb_pipes.h"
#include "usbtmc_message_connection.h"
#include "usbtmc_messages.h"
#include "visa_types.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct libusb_device_handle;

namespace usbtmc {

class LibusbDevice : public UsbtmcMessageConnection {
  public:
    // Claims the interface, then clears the device and reads its capabilities. An interface a
    // kernel driver holds is left to it (VI_ERROR_RSRC_BUSY): detaching the driver would end
    // the session of any program using it.
    // `context` is the interface's, kept until the device is closed.
    static ViStatus open(const LibusbInterface& interface, std::shared_ptr<libusb_context> context,
                         std::unique_ptr<LibusbDevice>& opened);

    ~LibusbDevice() override;
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    InstrumentDescription describe() const override { return m_description; }

    // Whose call is under way: its session's interrupt ends that call's bus waits.
    void setCallInterrupt(CallInterrupt* interrupt) { m_pipes.setCallInterrupt(interrupt); }

    // The device's service requests go to `sink` until it is unwatched; refused for an
    // interface without an interrupt-IN endpoint, which cannot raise one.
    ViStatus watch(ServiceRequestSink* sink);
    void unwatch(ServiceRequestSink* sink);
    // After a service request, the status byte it brought (RQS set) without asking the device
    // again, as the kernel's driver answers; otherwise READ_STATUS_BYTE.
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override;

  private:
    UsbtmcMessages& messages() override { return m_messages; }
    LibusbDevice(libusb_device_handle* handle, const LibusbInterface& interface);

    ViStatus claim();
    std::string stringDescriptor(std::uint8_t index) const;

    std::shared_ptr<libusb_context> m_context; // first: it outlives every other member
    libusb_device_handle* m_handle;
    UsbtmcInterface m_interface;
    bool m_claimed = false;
    LibusbPipes m_pipes;
    UsbtmcMessages m_messages;
    InstrumentDescription m_description;
};

} // namespace usbtmc
