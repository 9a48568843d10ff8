// The USBTMC class requests on the control endpoint: clearing the device, reading its
// capabilities, and the abort sequences that end a bulk transfer cut short by a time-out.
#pragma once

#include "usbtmc_scan.h"

#include "transport.h"
#include "visa_types.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

struct libusb_device_handle;

namespace usbtmc {

// What GET_CAPABILITIES says a USB488 interface takes (its USB488 interface capabilities).
struct Usb488Capabilities {
    bool trigger = false;     // the TRIGGER message
    bool remoteLocal = false; // REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
    bool ieee4882 = false;    // a USB488.2 interface
};

// The USB488 requests that set the remote/local state.
enum class Usb488Request : std::uint8_t { RenControl = 160, GoToLocal = 161, LocalLockout = 162 };

class UsbtmcControl {
  public:
    // Each request waits as long as the session's time-out, read from its connection.
    UsbtmcControl(libusb_device_handle* handle, const UsbtmcInterface& interface,
                  const InstrumentConnection& session);

    // INITIATE_CLEAR, then CHECK_CLEAR_STATUS until it is no longer pending, then the bulk-OUT
    // halt cleared; VI_ERROR_IO when the device refuses, VI_ERROR_TMO when it stays pending.
    ViStatus clear();
    void readCapabilities();
    Usb488Capabilities usb488Capabilities() const;

    // READ_STATUS_BYTE with this bTag (2 to 127); the byte comes in the answer, or on the
    // interrupt-IN endpoint where the interface has one.
    ViStatus readStatusByte(std::uint8_t tag, std::uint8_t& statusByte);
    // REN_CONTROL (value 1 asserts, 0 deasserts), GO_TO_LOCAL or LOCAL_LOCKOUT.
    ViStatus usb488Request(Usb488Request request, std::uint16_t value);
    // INITIATE_ABORT_BULK_IN/OUT for the transfer with this bTag, and the checks after it.
    void abortBulkIn(std::uint8_t tag);
    void abortBulkOut(std::uint8_t tag);
    // Reads bulk-IN until a short packet, throwing away what a cut transfer left queued.
    void drainBulkIn();

  private:
    int classRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                     std::uint16_t index, std::span<std::uint8_t> answer);

    unsigned timeoutMs() const;

    libusb_device_handle* m_handle;
    UsbtmcInterface m_interface;
    const InstrumentConnection& m_session;
    std::array<std::uint8_t, 0x18> m_capabilities{};
};

} // namespace usbtmc
