// A VISA library stays mapped until the process ends.
#pragma once

#include "visa_functions.h"

// A library may leave a thread of its own running after its sessions are closed; unmapped at
// exit under that thread, it would crash the process on its way out. Pins the library that
// holds the functions, so no later unload takes it away.
void keepLoadedUntilExit(const VisaFunctions& functions);
