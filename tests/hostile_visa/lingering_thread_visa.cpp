// A VISA library with one instrument whose viOpenDefaultRM starts a thread of its own that runs
// in the library's code until the process ends, as an event or keep-alive thread does. Written
// plainly, with no library-wide unique symbols, so dlclose unmaps it for real. Calls go to the
// call log (BENCHTALK_SIM_LOG) in the hostile library's format.
#include "visa_operations.h"
#include "visa_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr ViSession kManager = 1;
constexpr ViFindList kFindList = 2;
constexpr ViSession kInstrument = 100;
constexpr const char* kDescriptor = "USB0::0x2222::0x0001::L1::INSTR";

volatile unsigned long g_spins = 0;

void spinForever()
{
    for (;;) {
        g_spins = g_spins + 1;
    }
}

void logCall(const char* line, const char* status)
{
    const char* path = std::getenv("BENCHTALK_SIM_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (std::FILE* file = std::fopen(path, "ab")) {
        std::fprintf(file, "%s status=%s\n", line, status);
        std::fclose(file);
    }
}

} // namespace

extern "C" {
// As the list declares them, so a definition that strays from it fails to compile.
BENCHTALK_VISA_OPERATIONS(BENCHTALK_VISA_DECLARE, BENCHTALK_VISA_SKIP, )

ViStatus viOpenDefaultRM(ViPSession vi)
{
    *vi = kManager;
    std::thread(spinForever).detach();
    logCall("viOpenDefaultRM out=1", "VI_SUCCESS");
    return VI_SUCCESS;
}

ViStatus viFindRsrc(ViSession, ViConstString, ViPFindList vi, ViPUInt32 retCnt, ViChar desc[])
{
    *vi = kFindList;
    *retCnt = 1;
    std::strcpy(desc, kDescriptor);
    logCall("viFindRsrc", "VI_SUCCESS");
    return VI_SUCCESS;
}

ViStatus viFindNext(ViFindList, ViChar[])
{
    logCall("viFindNext", "VI_ERROR_RSRC_NFOUND");
    return toViStatus(0xBFFF0011u);
}

ViStatus viOpen(ViSession, ViConstRsrc, ViAccessMode, ViUInt32, ViPSession vi)
{
    *vi = kInstrument;
    logCall("viOpen data= out=100", "VI_SUCCESS");
    return VI_SUCCESS;
}

ViStatus viClose(ViObject vi)
{
    char line[64];
    std::snprintf(line, sizeof line, "viClose vi=%u", static_cast<unsigned>(vi));
    logCall(line, "VI_SUCCESS");
    return VI_SUCCESS;
}

ViStatus viVPrintf(ViSession, ViConstString, ViVAList)
{
    logCall("viVPrintf vi=100", "VI_SUCCESS");
    return VI_SUCCESS;
}

ViStatus viVScanf(ViSession, ViConstString readFmt, ViVAList params)
{
    ViInt32* count = std::strcmp(readFmt, "%#t") == 0 ? va_arg(params, ViInt32*) : nullptr;
    ViChar* buffer = va_arg(params, ViChar*);
    const char answer[] = "Lingering,Thread,L1,1.0\n";
    std::memcpy(buffer, answer, sizeof answer);
    if (count != nullptr) {
        *count = static_cast<ViInt32>(sizeof answer - 1);
    }
    logCall("viVScanf vi=100", "VI_SUCCESS");
    return VI_SUCCESS;
}

} // extern "C"
