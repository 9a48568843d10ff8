/*
 * Turns bus failures into VISA status codes and gives the plain, one-at-a-time form of the
 * compound bus calls, built on the single bulk transfers each road supplies.
 */
#include "usbtmc_pipes.h"

namespace usbtmc {

ViStatus statusOf(PipeError error)
{
    switch (error) {
    case PipeError::None:
        return VI_SUCCESS;
    case PipeError::Timeout:
    case PipeError::DriverBusy:
        return VI_ERROR_TMO;
    case PipeError::NoDevice:
        return VI_ERROR_CONN_LOST;
    case PipeError::NoPermission:
        return VI_ERROR_NPERMISSION;
    case PipeError::NoMemory:
        return VI_ERROR_ALLOC;
    case PipeError::Interrupted:
        return VI_ERROR_ABORT;
    case PipeError::Stall:
    case PipeError::Overflow:
    case PipeError::Io:
        return VI_ERROR_IO;
    }
    // Reached only by a value outside the enumeration; with no default case, a compiler can warn
    // about an unhandled new one.
    return VI_ERROR_IO;
}

PipeResult UsbtmcPipes::request(std::span<const std::uint8_t> request,
                                std::span<std::uint8_t> buffer, const Deadline& deadline,
                                PipeResult& sent)
{
    sent = bulkOut(request, deadline);
    // After a failed request no answer is awaited, and both results are the same.
    if (!sent.ok()) {
        return sent;
    }
    return bulkIn(buffer, deadline);
}

PipeResult UsbtmcPipes::bulkOutSeries(const OutTransferSource& next, const Deadline& deadline,
                                      std::size_t& done)
{
    done = 0;
    std::vector<std::uint8_t> transfer;
    while (next(transfer)) {
        PipeResult sent = bulkOut(transfer, deadline);
        if (sent.ok() && sent.transferred < transfer.size()) {
            sent.error = PipeError::Io; // the device took only part of it
            sent.cause = "short transfer";
        }
        if (!sent.ok()) {
            return sent;
        }
        ++done;
    }
    // Success reports zero bytes moved; the caller counts by `done`.
    return {};
}

} // namespace usbtmc
