// The VISA operations BenchTalk calls (the app's side of visa_operations.h), as one table of
// typed function pointers.
#pragma once

#include "visa_operations.h"
#include "visa_types.h"

#define BENCHTALK_VISA_MEMBER(context, name, operation, method, ordinal, parameters, arguments)    \
    ViStatus(VI_CALL* name) parameters = nullptr;

struct VisaFunctions {
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_VISA_MEMBER, BENCHTALK_VISA_SKIP, )
};

#undef BENCHTALK_VISA_MEMBER

// viVPrintf and viVScanf take a va_list; these build one from their own arguments.
ViStatus visaPrintf(const VisaFunctions& visa, ViSession vi, ViConstString format, ...);
ViStatus visaScanf(const VisaFunctions& visa, ViSession vi, ViConstString format, ...);
