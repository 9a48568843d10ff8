// A VISA library that lacks viVScanf, for the loader's missing-symbol path.
#include "visa_operations.h"
#include "visa_types.h"

extern "C" {
// As the list declares them; viVScanf is declared but never defined.
BENCHTALK_VISA_OPERATIONS(BENCHTALK_VISA_DECLARE, BENCHTALK_VISA_SKIP, )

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
