// The seven VISA operations over USBTMC, shared by the in-app table and the exported C names.
#pragma once

#include "visa_types.h"

namespace usbtmc {

ViStatus VI_CALL openDefaultRM(ViPSession vi);
ViStatus VI_CALL findRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                          ViChar desc[]);
ViStatus VI_CALL findNext(ViFindList vi, ViChar desc[]);
ViStatus VI_CALL open(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                      ViPSession vi);
ViStatus VI_CALL close(ViObject vi);
ViStatus VI_CALL vPrintf(ViSession vi, ViConstString writeFmt, ViVAList params);
ViStatus VI_CALL vScanf(ViSession vi, ViConstString readFmt, ViVAList params);

} // namespace usbtmc
