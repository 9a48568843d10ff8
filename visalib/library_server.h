// BenchTalk's VISA library: every transport BenchTalk has (USB today) behind one VisaServer.
#pragma once

#include "visa_functions.h"

class VisaServer;

// The table to hand to the instrument operations when no VISA library loads; the shared
// library exports the same operations under their C names.
const VisaFunctions& libraryVisaFunctions();

// The library's one server, behind both the table and the exported operations.
VisaServer& libraryServer();
