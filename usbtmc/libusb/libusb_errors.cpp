/*
 * Translates libusb error codes into PipeError and, by way of that, into VISA statuses. Both
 * translations pass through one switch, so a code cannot mean one thing to the pipes and another
 * to open().
 */
#include "libusb_errors.h"

#include "usbtmc_log.h"

#include <libusb.h>

namespace usbtmc {

namespace {

PipeError errorOf(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS:
        return PipeError::None;
    case LIBUSB_ERROR_TIMEOUT:
        return PipeError::Timeout;
    case LIBUSB_ERROR_PIPE:
        return PipeError::Stall;
    case LIBUSB_ERROR_NO_DEVICE:
        return PipeError::NoDevice;
    case LIBUSB_ERROR_OVERFLOW:
        return PipeError::Overflow;
    case LIBUSB_ERROR_ACCESS:
        return PipeError::NoPermission;
    case LIBUSB_ERROR_NO_MEM:
        return PipeError::NoMemory;
    case LIBUSB_ERROR_BUSY:
        return PipeError::Busy;
    case LIBUSB_ERROR_NOT_FOUND:
        return PipeError::NotFound;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return PipeError::NotSupported;
    // Codes without a word of their own end as Io, LIBUSB_ERROR_INTERRUPTED among them; the pipes
    // replace that one when the call's interrupt was raised.
    default:
        return PipeError::Io;
    }
}

} // namespace

PipeResult pipeResultOfLibusb(int error, std::size_t transferred)
{
    // Control transfers return a byte count on success, so 18 is no error. The count is not taken
    // from `error`: the caller passes it in `transferred`.
    if (error >= 0) {
        return {PipeError::None, transferred, {}};
    }
    return {errorOf(error), transferred, libusb_error_name(error)};
}

ViStatus statusOfLibusb(int error)
{
    return statusOf(pipeResultOfLibusb(error).error);
}

void logFailure(std::string_view resource, std::string_view step, std::string_view reason,
                int libusbError, ViStatus status)
{
    logFailure(resource, step, reason, "libusb",
               libusbError != 0 ? libusb_error_name(libusbError) : "", status);
}

} // namespace usbtmc
