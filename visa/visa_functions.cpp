/*
 * Wraps variadic arguments in a va_list for the table's entries, which must be filled in
 * beforehand, and ends it before returning the status.
 */
#include "visa_functions.h"

ViStatus visaPrintf(const VisaFunctions& visa, ViSession vi, ViConstString format, ...)
{
    va_list params;
    va_start(params, format);
    const ViStatus status = visa.viVPrintf(vi, format, params);
    va_end(params);
    return status;
}

ViStatus visaScanf(const VisaFunctions& visa, ViSession vi, ViConstString format, ...)
{
    va_list params;
    va_start(params, format);
    const ViStatus status = visa.viVScanf(vi, format, params);
    va_end(params);
    return status;
}
