// The library's operations under their standard C names, for VISA clients that load it.
#include "library_server.h"
#include "visa_entry_points.h"

BENCHTALK_VISA_EXPORTS(__attribute__((visibility("default"))), VisaEntryPoints<libraryServer>)
