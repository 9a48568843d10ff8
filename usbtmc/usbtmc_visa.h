// BenchTalk's own VISA backend: the VISA operations over USBTMC through libusb-1.0.
#pragma once

#include "visa_functions.h"

#include <chrono>

// The table to hand to the instrument operations when no VISA library loads; the shared
// library exports the same operations under their C names.
const VisaFunctions& usbtmcVisaFunctions();

// Every transfer waits at most this long; VISA's default (2000 ms) unless changed here.
void setUsbtmcIoTimeout(std::chrono::milliseconds timeout);
