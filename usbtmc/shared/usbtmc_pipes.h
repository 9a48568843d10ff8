// The bus calls one open USBTMC interface is made of, whichever road reaches it: libusb on an
// interface this process claimed, or the raw-transfer ioctls of the kernel driver's node. The
// message framing and the class requests are written once above this, so both roads check an
// answer alike.
#pragma once

#include "deadline.h"
#include "visa_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace usbtmc {

// How one call on the bus ended, in the words both roads share.
enum class PipeError {
    None,
    Timeout,
    Stall,    // the endpoint halted
    NoDevice, // unplugged
    Overflow, // the device sent more than the buffer holds
    NoPermission,
    NoMemory,
    Busy,         // another holds it
    NotFound,     // no such device or node
    NotSupported, // the platform or the device offers no such call
    // A request given up on at its deadline still holds the kernel's driver, which answers
    // nothing else until it ends.
    DriverBusy,
    // The session was closed from another thread while the call waited.
    Interrupted,
    Io,
};

struct PipeResult {
    PipeError error = PipeError::None;
    std::size_t transferred = 0; // bytes moved, also when the call failed
    // The road's own name for the failure ("LIBUSB_ERROR_PIPE", "EPROTO"), for the log.
    std::string cause;

    bool ok() const { return error == PipeError::None; }
};

// The next bulk-OUT transfer of a series, padded, put in `transfer`; false when none is left.
using OutTransferSource = std::function<bool(std::vector<std::uint8_t>& transfer)>;

// The one mapping from a bus failure to what a VISA caller is told; each road puts its own
// errors in these words in one place (libusb_errors, node_errors).
ViStatus statusOf(PipeError error);

// A bulk-OUT transfer the device took only part of has failed: a USBTMC transfer cannot go on
// from where the device stopped, so the message is lost. The one place that rule is written.
bool fellShort(std::size_t moved, std::size_t size);
PipeResult failedIfShort(PipeResult sent, std::size_t size);

class UsbtmcPipes {
  public:
    virtual ~UsbtmcPipes() = default;

    // "libusb" or "errno": how the log names a failure's cause.
    virtual const char* causeKind() const = 0;

    // One bulk-OUT transfer, padded already.
    virtual PipeResult bulkOut(std::span<const std::uint8_t> transfer,
                               const Deadline& deadline) = 0;
    // Bulk-OUT transfers in turn until `next` has none left, or one fails or falls short: its
    // result then (bytes it moved in `transferred`), with the transfers before it, which the
    // device took whole, in `done`. A road that can keeps several in flight.
    virtual PipeResult bulkOutSeries(const OutTransferSource& next, const Deadline& deadline,
                                     std::size_t& done);
    // One bulk-IN transfer, ended by a short packet or a full buffer.
    virtual PipeResult bulkIn(std::span<std::uint8_t> buffer, const Deadline& deadline) = 0;
    // A request on bulk-OUT, then the first bulk-IN transfer of its answer; `sent` is the
    // request's own outcome. A road that can queue the bulk-IN before the request goes out does.
    virtual PipeResult request(std::span<const std::uint8_t> request,
                               std::span<std::uint8_t> buffer, const Deadline& deadline,
                               PipeResult& sent);
    // A class request from the device to the host; `transferred` counts the bytes answered.
    virtual PipeResult control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, std::span<std::uint8_t> answer,
                               const Deadline& deadline) = 0;
    virtual PipeResult clearHalt(std::uint8_t endpoint) = 0;
    // One interrupt-IN packet.
    virtual PipeResult interruptIn(std::span<std::uint8_t> buffer, const Deadline& deadline) = 0;
    // Where the road's driver takes the interrupt-IN notifications itself, READ_STATUS_BYTE as
    // a whole goes through it; elsewhere false and the caller does the request.
    virtual bool driverReadsStatusByte() const { return false; }
    virtual PipeResult driverStatusByte(std::uint8_t& /*statusByte*/, const Deadline& /*deadline*/)
    {
        return {PipeError::Io, 0, "not offered"};
    }
    // After an I/O error: whether it came from the device going away. The failure comes as the
    // port goes; that the device is gone is known a moment later.
    virtual bool deviceGone() = 0;
};

} // namespace usbtmc
