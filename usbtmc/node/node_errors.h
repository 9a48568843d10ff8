// What an errno of the kernel driver's node means to the rest of the backend: the one place the
// node road's errors become the words both roads share, and through them VISA statuses.
#pragma once

#include "usbtmc_pipes.h"

#include <cstddef>

namespace usbtmc {

// The result of a call on the node that failed with this errno, with the bytes it moved.
PipeResult pipeResultOfErrno(int error, std::size_t transferred = 0);

} // namespace usbtmc
