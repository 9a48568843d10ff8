// The backend's operations under their standard C names, for VISA clients that load this
// library.
#include "usbtmc_visa.h"
#include "visa_entry_points.h"

BENCHTALK_VISA_EXPORTS(__attribute__((visibility("default"))), VisaEntryPoints<usbtmcServer>)
