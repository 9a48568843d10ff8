// The seven operations under their standard C names, for VISA clients that load this library.
#include "visa_operations.h"

// C linkage leaves each name unmangled, so a client can look it up by its plain name; default
// visibility keeps it exported even if the rest of the library is built with hidden symbols.
#define BENCHTALK_EXPORT extern "C" __attribute__((visibility("default")))

BENCHTALK_EXPORT ViStatus VI_CALL viOpenDefaultRM(ViPSession vi)
{
    return usbtmc::openDefaultRM(vi);
}

BENCHTALK_EXPORT ViStatus VI_CALL viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi,
                                             ViPUInt32 retCnt, ViChar desc[])
{
    return usbtmc::findRsrc(sesn, expr, vi, retCnt, desc);
}

BENCHTALK_EXPORT ViStatus VI_CALL viFindNext(ViFindList vi, ViChar desc[])
{
    return usbtmc::findNext(vi, desc);
}

BENCHTALK_EXPORT ViStatus VI_CALL viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode,
                                         ViUInt32 timeout, ViPSession vi)
{
    return usbtmc::open(sesn, name, mode, timeout, vi);
}

BENCHTALK_EXPORT ViStatus VI_CALL viClose(ViObject vi)
{
    return usbtmc::close(vi);
}

// The caller's arguments arrive as one argument list already started, not as variadic parameters,
// so it is handed on as it stands; ending it stays with the caller.
BENCHTALK_EXPORT ViStatus VI_CALL viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params)
{
    return usbtmc::vPrintf(vi, writeFmt, params);
}

BENCHTALK_EXPORT ViStatus VI_CALL viVScanf(ViSession vi, ViConstString readFmt, ViVAList params)
{
    return usbtmc::vScanf(vi, readFmt, params);
}
