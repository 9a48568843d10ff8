// The backend's calls the block and service request benchmarks make, from the backend linked in or
// from the previous main's libbenchtalk-usbtmc.so where the guest has one (scripts/test-usb-guest
// puts it at /baseline/ when BENCHTALK_GUEST_BASELINE names it), so that a change is measured
// beside what it replaces, in the same boot and the same rounds.
#pragma once

#include "visa_extended_api.h"

struct BackendCalls {
    ViStatus(VI_CALL* openDefaultRM)(ViPSession vi);
    ViStatus(VI_CALL* open)(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                            ViPSession vi);
    ViStatus(VI_CALL* close)(ViObject vi);
    ViStatus(VI_CALL* setAttribute)(ViObject vi, ViAttr attribute, ViAttrState value);
    ViStatus(VI_CALL* write)(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);
    ViStatus(VI_CALL* read)(ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount);
    ViStatus(VI_CALL* enableEvent)(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                   ViEventFilter context);
    ViStatus(VI_CALL* waitOnEvent)(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                   ViPEventType outEventType, ViPEvent outContext);
    ViStatus(VI_CALL* readSTB)(ViSession vi, ViPUInt16 status);
};

constexpr const char* kBaselineLibrary = "/baseline/libbenchtalk-usbtmc.so";

const BackendCalls& linkedBackend();
// Null where the guest has no previous main's library.
const BackendCalls* baselineBackend();
