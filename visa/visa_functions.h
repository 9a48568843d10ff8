// The seven VISA operations BenchTalk calls, as one table of typed function pointers.
#pragma once

#include "visa_types.h"

struct VisaFunctions {
    ViStatus(VI_CALL* viOpenDefaultRM)(ViPSession vi) = nullptr;
    ViStatus(VI_CALL* viFindRsrc)(ViSession sesn, ViConstString expr, ViPFindList vi,
                                  ViPUInt32 retCnt, ViChar desc[]) = nullptr;
    ViStatus(VI_CALL* viFindNext)(ViFindList vi, ViChar desc[]) = nullptr;
    ViStatus(VI_CALL* viOpen)(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                              ViPSession vi) = nullptr;
    ViStatus(VI_CALL* viClose)(ViObject vi) = nullptr;
    ViStatus(VI_CALL* viVPrintf)(ViSession vi, ViConstString writeFmt, ViVAList params) = nullptr;
    ViStatus(VI_CALL* viVScanf)(ViSession vi, ViConstString readFmt, ViVAList params) = nullptr;
};

// viVPrintf and viVScanf take a va_list; these build one from their own arguments.
ViStatus visaPrintf(const VisaFunctions& visa, ViSession vi, ViConstString format, ...);
ViStatus visaScanf(const VisaFunctions& visa, ViSession vi, ViConstString format, ...);
