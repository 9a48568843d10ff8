/*
 * Sorts an errno into the shared error kinds and keeps its symbolic name as the cause, so that
 * errors lumped together as Io can still be told apart.
 */
#include "node_errors.h"

#include <cerrno>
#include <cstring>

namespace usbtmc {

namespace {

const char* errnoName(int error)
{
    // glibc gives null for a number it does not know; its names are static strings, so the pointer
    // stays valid.
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "unknown";
}

PipeError errorOf(int error)
{
    switch (error) {
    case ETIMEDOUT:
        return PipeError::Timeout;
    case EPIPE:
        return PipeError::Stall;
    case ENODEV:
    case ESHUTDOWN:
        return PipeError::NoDevice;
    case EOVERFLOW:
        return PipeError::Overflow;
    // The node's own permission, apart from the USB device's: the udev rule grants both.
    case EACCES:
    case EPERM:
        return PipeError::NoPermission;
    case ENOMEM:
        return PipeError::NoMemory;
    case ENOENT:
        return PipeError::NotFound;
    default:
        return PipeError::Io;
    }
}

} // namespace

PipeResult pipeResultOfErrno(int error, std::size_t transferred)
{
    // EPIPE after 512 bytes gives Stall, 512 and "EPIPE".
    return {errorOf(error), transferred, errnoName(error)};
}

} // namespace usbtmc
