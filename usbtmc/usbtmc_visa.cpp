/*
 * Gives the app the USBTMC operations as a VISA function table, built once on first use and valid
 * until exit, and forwards its I/O time-out to them.
 */
#include "usbtmc_visa.h"

#include "io_timeout.h"
#include "visa_operations.h"

const VisaFunctions& usbtmcVisaFunctions()
{
    static const VisaFunctions functions{
        .viOpenDefaultRM = usbtmc::openDefaultRM,
        .viFindRsrc = usbtmc::findRsrc,
        .viFindNext = usbtmc::findNext,
        .viOpen = usbtmc::open,
        .viClose = usbtmc::close,
        .viVPrintf = usbtmc::vPrintf,
        .viVScanf = usbtmc::vScanf,
    };
    return functions;
}

void setUsbtmcIoTimeout(std::chrono::milliseconds timeout)
{
    usbtmc::setIoTimeout(timeout);
}
