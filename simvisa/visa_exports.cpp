// The library's C entry points: one lock, no exception crossing into the caller.
#include "simulation.h"
#include "visa_functions.h"

#include <mutex>
#include <new>
#include <type_traits>

#if defined(_WIN32)
#define SIMVISA_EXPORT // exported by ordinal through visa32.def
#else
#define SIMVISA_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// One simulation for the whole process, however many call sites instantiate guarded().
std::mutex& simulationLock()
{
    static std::mutex lock;
    return lock;
}

Simulation& simulation()
{
    static Simulation instance;
    return instance;
}

template <typename Call> ViStatus guarded(Call call)
{
    try {
        const std::lock_guard<std::mutex> held(simulationLock());
        return call(simulation());
    } catch (const std::bad_alloc&) {
        return VI_ERROR_ALLOC;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

} // namespace

extern "C" {

SIMVISA_EXPORT ViStatus VI_CALL viOpenDefaultRM(ViPSession vi)
{
    return guarded([&](Simulation& sim) { return sim.openDefaultRM(vi); });
}

SIMVISA_EXPORT ViStatus VI_CALL viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi,
                                           ViPUInt32 retCnt, ViChar desc[])
{
    return guarded([&](Simulation& sim) { return sim.findRsrc(sesn, expr, vi, retCnt, desc); });
}

SIMVISA_EXPORT ViStatus VI_CALL viFindNext(ViFindList vi, ViChar desc[])
{
    return guarded([&](Simulation& sim) { return sim.findNext(vi, desc); });
}

SIMVISA_EXPORT ViStatus VI_CALL viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode, ViUInt32,
                                       ViPSession vi)
{
    // Lock modes and the open time-out change nothing for a simulated bus.
    return guarded([&](Simulation& sim) { return sim.open(sesn, name, vi); });
}

SIMVISA_EXPORT ViStatus VI_CALL viClose(ViObject vi)
{
    return guarded([&](Simulation& sim) { return sim.close(vi); });
}

SIMVISA_EXPORT ViStatus VI_CALL viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params)
{
    va_list args;
    va_copy(args, params);
    const ViStatus status =
        guarded([&](Simulation& sim) { return sim.vPrintf(vi, writeFmt, &args); });
    va_end(args);
    return status;
}

SIMVISA_EXPORT ViStatus VI_CALL viVScanf(ViSession vi, ViConstString readFmt, ViVAList params)
{
    va_list args;
    va_copy(args, params);
    const ViStatus status =
        guarded([&](Simulation& sim) { return sim.vScanf(vi, readFmt, &args); });
    va_end(args);
    return status;
}

} // extern "C"

// The loader's table is the contract: any drift in a signature fails the build here.
static_assert(std::is_same_v<decltype(&viOpenDefaultRM), decltype(VisaFunctions::viOpenDefaultRM)>);
static_assert(std::is_same_v<decltype(&viFindRsrc), decltype(VisaFunctions::viFindRsrc)>);
static_assert(std::is_same_v<decltype(&viFindNext), decltype(VisaFunctions::viFindNext)>);
static_assert(std::is_same_v<decltype(&viOpen), decltype(VisaFunctions::viOpen)>);
static_assert(std::is_same_v<decltype(&viClose), decltype(VisaFunctions::viClose)>);
static_assert(std::is_same_v<decltype(&viVPrintf), decltype(VisaFunctions::viVPrintf)>);
static_assert(std::is_same_v<decltype(&viVScanf), decltype(VisaFunctions::viVScanf)>);
