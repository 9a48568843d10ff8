// The USBTMC class requests on the control endpoint: clearing the device, reading its
// capabilities, the USB488 requests, and the abort sequences that end a bulk transfer cut short
// by a time-out. Each sequence ends by the deadline it is given, so a device that leaves a
// request unanswered cannot hold a call longer than that. Written once over the bus calls of
// either road.
#pragma once

#include "deadline.h"
#include "usbtmc_interface.h"
#include "usbtmc_pipes.h"

#include "visa_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace usbtmc {

// What a USB488 interface takes (its USB488 interface capabilities).
struct Usb488Capabilities {
    bool trigger = false;     // the TRIGGER message
    bool remoteLocal = false; // REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
    bool ieee4882 = false;    // a USB488.2 interface
};

// The USB488 interface capabilities byte of GET_CAPABILITIES, as bits.
Usb488Capabilities usb488CapabilitiesFromBits(std::uint8_t bits);

// The USB488 requests that set the remote/local state.
enum class Usb488Request : std::uint8_t { RenControl = 160, GoToLocal = 161, LocalLockout = 162 };

class UsbtmcControl {
  public:
    UsbtmcControl(UsbtmcPipes& pipes, const UsbtmcInterface& interface);

    // Each returns VI_SUCCESS when the sequence ran to its end, so that the caller knows the
    // device is in a known state again, or the status of the step that failed (logged with its
    // reason).

    // INITIATE_CLEAR, then CHECK_CLEAR_STATUS until it is no longer pending, then the halt on
    // bulk-OUT cleared, as the standard asks after a clear.
    ViStatus clear(const Deadline& deadline);
    // GET_CAPABILITIES; what it says of USB488 is then usb488Capabilities().
    ViStatus readCapabilities(const Deadline& deadline);
    Usb488Capabilities usb488Capabilities() const;

    // READ_STATUS_BYTE with this bTag (2 to 127); the byte comes in the answer, or on the
    // interrupt-IN endpoint where the interface has one.
    ViStatus readStatusByte(std::uint8_t tag, std::uint8_t& statusByte, const Deadline& deadline);
    // REN_CONTROL (value 1 asserts, 0 deasserts), GO_TO_LOCAL or LOCAL_LOCKOUT.
    ViStatus usb488Request(Usb488Request request, std::uint16_t value, const Deadline& deadline);
    // INITIATE_ABORT_BULK_IN/OUT for the transfer with this bTag, and the checks after it. A
    // failure means a clear before the next message; so does a bulk-IN abort that finds nothing
    // in progress, since the device may act on the aborted request after it.
    ViStatus abortBulkIn(std::uint8_t tag, const Deadline& deadline);
    ViStatus abortBulkOut(std::uint8_t tag, const Deadline& deadline);

  private:
    PipeResult classRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::span<std::uint8_t> answer,
                            const Deadline& deadline);
    // Reads bulk-IN until a short packet, throwing away what a cut transfer left queued; at most
    // as many packets as the kernel's driver reads for the same.
    ViStatus drainBulkIn(const Deadline& deadline);

    // A CHECK_..._STATUS request, asked again while the device says PENDING.
    struct StatusCheck {
        std::uint8_t requestType;
        std::uint8_t request;
        std::uint16_t index;
        std::size_t length; // of the answer asked for
        std::size_t least;  // bytes a usable answer has
        const char* step;
        bool drainsOnBit0;
    };
    // The final status byte, or the failure it logged; `drained` is false when a drain in
    // between failed.
    ViStatus awaitStatus(const StatusCheck& check, const Deadline& deadline, bool& drained,
                         std::uint8_t& status);
    ViStatus failed(const char* step, std::string_view reason, const PipeResult& result);
    ViStatus refused(const char* step);
    ViStatus noAnswer(const char* step, const PipeResult& result);

    UsbtmcPipes& m_pipes;
    UsbtmcInterface m_interface;
    std::array<std::uint8_t, 0x18> m_capabilities{};
};

} // namespace usbtmc
