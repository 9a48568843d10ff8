// The VISA operations as C functions over one VisaServer: the one place where a call crosses
// the C boundary. Every call holds the server's lock, and no exception gets through.
#pragma once

#include "visa_functions.h"
#include "visa_server.h"

#include <cstdarg>
#include <mutex>
#include <new>
#include <type_traits>

// server() returns the library's one server; it is called inside the guard, so even its
// construction cannot throw into the caller.
template <VisaServer& (*server)()> class VisaEntryPoints {
  public:
    static ViStatus VI_CALL viOpenDefaultRM(ViPSession vi)
    {
        return guarded([&](VisaServer& s) { return s.openDefaultRM(vi); });
    }
    static ViStatus VI_CALL viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi,
                                       ViPUInt32 retCnt, ViChar desc[])
    {
        return guarded([&](VisaServer& s) { return s.findRsrc(sesn, expr, vi, retCnt, desc); });
    }
    static ViStatus VI_CALL viFindNext(ViFindList vi, ViChar desc[])
    {
        return guarded([&](VisaServer& s) { return s.findNext(vi, desc); });
    }
    // Lock modes and the open time-out change nothing: an open instrument is the caller's alone.
    static ViStatus VI_CALL viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode, ViUInt32,
                                   ViPSession vi)
    {
        return guarded([&](VisaServer& s) { return s.open(sesn, name, vi); });
    }
    static ViStatus VI_CALL viClose(ViObject vi)
    {
        return guarded([&](VisaServer& s) { return s.close(vi); });
    }
    static ViStatus VI_CALL viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params)
    {
        return withArguments(
            params, [&](VisaServer& s, va_list* args) { return s.vPrintf(vi, writeFmt, args); });
    }
    static ViStatus VI_CALL viVScanf(ViSession vi, ViConstString readFmt, ViVAList params)
    {
        return withArguments(
            params, [&](VisaServer& s, va_list* args) { return s.vScanf(vi, readFmt, args); });
    }

    static constexpr VisaFunctions functions{
        .viOpenDefaultRM = viOpenDefaultRM,
        .viFindRsrc = viFindRsrc,
        .viFindNext = viFindNext,
        .viOpen = viOpen,
        .viClose = viClose,
        .viVPrintf = viVPrintf,
        .viVScanf = viVScanf,
    };

  private:
    template <typename Call> static ViStatus guarded(Call call) noexcept
    {
        try {
            VisaServer& instance = server();
            const std::lock_guard<std::mutex> held(instance.mutex());
            return call(instance);
        } catch (const std::bad_alloc&) {
            return VI_ERROR_ALLOC;
        } catch (...) {
            return VI_ERROR_SYSTEM_ERROR;
        }
    }

    // A copy of the caller's list, which may be read only once.
    template <typename Call> static ViStatus withArguments(ViVAList params, Call call) noexcept
    {
        va_list args;
        va_copy(args, params);
        const ViStatus status = guarded([&](VisaServer& s) { return call(s, &args); });
        va_end(args);
        return status;
    }
};

// The operations under their standard C names, forwarding to a VisaFunctions table. EXPORT is
// how the library marks an exported function (empty where a .def file exports by ordinal).
#define BENCHTALK_VISA_EXPORTS(EXPORT, TABLE)                                                      \
    extern "C" {                                                                                   \
    EXPORT ViStatus VI_CALL viOpenDefaultRM(ViPSession vi)                                         \
    {                                                                                              \
        return (TABLE).viOpenDefaultRM(vi);                                                        \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi,         \
                                       ViPUInt32 retCnt, ViChar desc[])                            \
    {                                                                                              \
        return (TABLE).viFindRsrc(sesn, expr, vi, retCnt, desc);                                   \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viFindNext(ViFindList vi, ViChar desc[])                               \
    {                                                                                              \
        return (TABLE).viFindNext(vi, desc);                                                       \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode,            \
                                   ViUInt32 timeout, ViPSession vi)                                \
    {                                                                                              \
        return (TABLE).viOpen(sesn, name, mode, timeout, vi);                                      \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viClose(ViObject vi)                                                   \
    {                                                                                              \
        return (TABLE).viClose(vi);                                                                \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params)       \
    {                                                                                              \
        return (TABLE).viVPrintf(vi, writeFmt, params);                                            \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viVScanf(ViSession vi, ViConstString readFmt, ViVAList params)         \
    {                                                                                              \
        return (TABLE).viVScanf(vi, readFmt, params);                                              \
    }                                                                                              \
    }                                                                                              \
    static_assert(                                                                                 \
        std::is_same_v<decltype(&viOpenDefaultRM), decltype(VisaFunctions::viOpenDefaultRM)>);     \
    static_assert(std::is_same_v<decltype(&viFindRsrc), decltype(VisaFunctions::viFindRsrc)>);     \
    static_assert(std::is_same_v<decltype(&viFindNext), decltype(VisaFunctions::viFindNext)>);     \
    static_assert(std::is_same_v<decltype(&viOpen), decltype(VisaFunctions::viOpen)>);             \
    static_assert(std::is_same_v<decltype(&viClose), decltype(VisaFunctions::viClose)>);           \
    static_assert(std::is_same_v<decltype(&viVPrintf), decltype(VisaFunctions::viVPrintf)>);       \
    static_assert(std::is_same_v<decltype(&viVScanf), decltype(VisaFunctions::viVScanf)>)
