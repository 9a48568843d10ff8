// A VISA library that lacks viVScanf, for the loader's missing-symbol path.
#include "visa_types.h"

extern "C" {
ViStatus viOpenDefaultRM(ViPSession)
{
    return VI_ERROR_SYSTEM_ERROR;
}
ViStatus viFindRsrc(ViSession, ViConstString, ViPFindList, ViPUInt32, ViChar*)
{
    return VI_ERROR_SYSTEM_ERROR;
}
ViStatus viFindNext(ViFindList, ViChar*)
{
    return VI_ERROR_SYSTEM_ERROR;
}
ViStatus viOpen(ViSession, ViConstRsrc, ViAccessMode, ViUInt32, ViPSession)
{
    return VI_ERROR_SYSTEM_ERROR;
}
ViStatus viClose(ViObject)
{
    return VI_ERROR_SYSTEM_ERROR;
}
ViStatus viVPrintf(ViSession, ViConstString, ViVAList)
{
    return VI_ERROR_SYSTEM_ERROR;
}
}
