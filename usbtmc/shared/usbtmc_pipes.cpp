/*
 * Turns bus failures into VISA statuses and gives the plain form of the combined transfers, for a
 * road that does not overlap them. Each transfer then starts after the one before has ended, all
 * share the caller's one deadline, and the first failure stops the rest.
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
    case PipeError::Busy:
        return VI_ERROR_RSRC_BUSY;
    case PipeError::NotFound:
        return VI_ERROR_RSRC_NFOUND;
    case PipeError::NotSupported:
        return VI_ERROR_NSUP_OPER;
    case PipeError::Stall:
    case PipeError::Overflow:
    case PipeError::Io:
        return VI_ERROR_IO;
    }
    return VI_ERROR_IO;
}

bool fellShort(std::size_t moved, std::size_t size)
{
    return moved < size;
}

PipeResult failedIfShort(PipeResult sent, std::size_t size)
{
    // An earlier error keeps its own cause. 512 of 1024 bytes sent without error becomes Io, with
    // transferred still 512 for the caller's count.
    if (sent.ok() && fellShort(sent.transferred, size)) {
        sent.error = PipeError::Io;
        sent.cause = "short transfer";
    }
    return sent;
}

PipeResult UsbtmcPipes::request(std::span<const std::uint8_t> request,
                                std::span<std::uint8_t> buffer, const Deadline& deadline,
                                PipeResult& sent)
{
    sent = bulkOut(request, deadline);
    if (!sent.ok()) {
        // The buffer is untouched here, so callers check sent before the result.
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
        const PipeResult sent = failedIfShort(bulkOut(transfer, deadline), transfer.size());
        if (!sent.ok()) {
            return sent;
        }
        // Whole transfers only: if the third fails, done stays 2 and the result's transferred
        // tells the third's part.
        ++done;
    }
    return {};
}

} // namespace usbtmc
