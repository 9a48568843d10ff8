// BenchTalk's own VISA backend: the VISA operations over USBTMC through libusb-1.0.
#pragma once

#include "visa_functions.h"

class VisaServer;

// The table to hand to the instrument operations when no VISA library loads; the shared
// library exports the same operations under their C names.
const VisaFunctions& usbtmcVisaFunctions();

// The backend's one server, behind both the table and the exported operations.
VisaServer& usbtmcServer();
