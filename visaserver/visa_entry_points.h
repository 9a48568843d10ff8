// The VISA operations as C functions over one VisaServer: the one place where a call crosses
// the C boundary. No exception gets through; the server guards itself, so calls from several
// threads run side by side.
#pragma once

#include "visa_functions.h"
#include "visa_server.h"

#include <cstdarg>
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
    static ViStatus VI_CALL viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode,
                                   ViUInt32 timeout, ViPSession vi)
    {
        return guarded([&](VisaServer& s) { return s.open(sesn, name, mode, timeout, vi); });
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

    // Beyond the app's seven: not in the VisaFunctions table the app loads, only exported.
    static ViStatus VI_CALL viParseRsrc(ViSession sesn, ViConstRsrc name, ViPUInt16 type,
                                        ViPUInt16 board)
    {
        return guarded([&](VisaServer& s) {
            return s.parseRsrc(sesn, name, type, board, nullptr, nullptr, nullptr,
                               Operation::ParseRsrc);
        });
    }
    static ViStatus VI_CALL viParseRsrcEx(ViSession sesn, ViConstRsrc name, ViPUInt16 type,
                                          ViPUInt16 board, ViChar rsrcClass[],
                                          ViChar expandedName[], ViChar alias[])
    {
        return guarded([&](VisaServer& s) {
            return s.parseRsrc(sesn, name, type, board, rsrcClass, expandedName, alias,
                               Operation::ParseRsrcEx);
        });
    }
    static ViStatus VI_CALL viWrite(ViSession vi, ViConstBuf buf, ViUInt32 count,
                                    ViPUInt32 retCount)
    {
        return guarded([&](VisaServer& s) { return s.write(vi, buf, count, retCount); });
    }
    static ViStatus VI_CALL viRead(ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount)
    {
        return guarded([&](VisaServer& s) { return s.read(vi, buf, count, retCount); });
    }
    static ViStatus VI_CALL viGetAttribute(ViObject vi, ViAttr attribute, void* value)
    {
        return guarded([&](VisaServer& s) { return s.getAttribute(vi, attribute, value); });
    }
    static ViStatus VI_CALL viSetAttribute(ViObject vi, ViAttr attribute, ViAttrState value)
    {
        return guarded([&](VisaServer& s) { return s.setAttribute(vi, attribute, value); });
    }
    static ViStatus VI_CALL viClear(ViSession vi)
    {
        return guarded([&](VisaServer& s) { return s.clear(vi); });
    }
    static ViStatus VI_CALL viReadSTB(ViSession vi, ViPUInt16 statusByte)
    {
        return guarded([&](VisaServer& s) { return s.readSTB(vi, statusByte); });
    }
    static ViStatus VI_CALL viAssertTrigger(ViSession vi, ViUInt16 protocol)
    {
        return guarded([&](VisaServer& s) { return s.assertTrigger(vi, protocol); });
    }
    static ViStatus VI_CALL viFlush(ViSession vi, ViUInt16 mask)
    {
        return guarded([&](VisaServer& s) { return s.flush(vi, mask); });
    }
    static ViStatus VI_CALL viStatusDesc(ViObject vi, ViStatus status, ViChar desc[])
    {
        return guarded([&](VisaServer& s) { return s.statusDesc(vi, status, desc); });
    }
    static ViStatus VI_CALL viLock(ViSession vi, ViAccessMode type, ViUInt32 timeout,
                                   ViConstKeyId requestedKey, ViChar accessKey[])
    {
        return guarded(
            [&](VisaServer& s) { return s.lock(vi, type, timeout, requestedKey, accessKey); });
    }
    static ViStatus VI_CALL viUnlock(ViSession vi)
    {
        return guarded([&](VisaServer& s) { return s.unlock(vi); });
    }
    static ViStatus VI_CALL viGpibControlREN(ViSession vi, ViUInt16 mode)
    {
        return guarded([&](VisaServer& s) { return s.gpibControlREN(vi, mode); });
    }
    static ViStatus VI_CALL viDisableEvent(ViSession vi, ViEventType type, ViUInt16 mechanism)
    {
        return guarded(
            [&](VisaServer& s) { return s.events(vi, type, mechanism, Operation::DisableEvent); });
    }
    static ViStatus VI_CALL viDiscardEvents(ViSession vi, ViEventType type, ViUInt16 mechanism)
    {
        return guarded(
            [&](VisaServer& s) { return s.events(vi, type, mechanism, Operation::DiscardEvents); });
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
            return call(server());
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

// The operations beyond the app's seven under their standard C names, for other VISA clients
// (PyVISA and the like); SERVER is the VisaEntryPoints<...> class.
#define BENCHTALK_VISA_EXTENDED_EXPORTS(EXPORT, SERVER)                                            \
    extern "C" {                                                                                   \
    EXPORT ViStatus VI_CALL viParseRsrc(ViSession sesn, ViConstRsrc name, ViPUInt16 type,          \
                                        ViPUInt16 board)                                           \
    {                                                                                              \
        return SERVER::viParseRsrc(sesn, name, type, board);                                       \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viParseRsrcEx(ViSession sesn, ViConstRsrc name, ViPUInt16 type,        \
                                          ViPUInt16 board, ViChar rsrcClass[],                     \
                                          ViChar expandedName[], ViChar alias[])                   \
    {                                                                                              \
        return SERVER::viParseRsrcEx(sesn, name, type, board, rsrcClass, expandedName, alias);     \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viWrite(ViSession vi, ViConstBuf buf, ViUInt32 count,                  \
                                    ViPUInt32 retCount)                                            \
    {                                                                                              \
        return SERVER::viWrite(vi, buf, count, retCount);                                          \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viRead(ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount)   \
    {                                                                                              \
        return SERVER::viRead(vi, buf, count, retCount);                                           \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viGetAttribute(ViObject vi, ViAttr attribute, void* value)             \
    {                                                                                              \
        return SERVER::viGetAttribute(vi, attribute, value);                                       \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viSetAttribute(ViObject vi, ViAttr attribute, ViAttrState value)       \
    {                                                                                              \
        return SERVER::viSetAttribute(vi, attribute, value);                                       \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viClear(ViSession vi)                                                  \
    {                                                                                              \
        return SERVER::viClear(vi);                                                                \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viReadSTB(ViSession vi, ViPUInt16 statusByte)                          \
    {                                                                                              \
        return SERVER::viReadSTB(vi, statusByte);                                                  \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viAssertTrigger(ViSession vi, ViUInt16 protocol)                       \
    {                                                                                              \
        return SERVER::viAssertTrigger(vi, protocol);                                              \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viFlush(ViSession vi, ViUInt16 mask)                                   \
    {                                                                                              \
        return SERVER::viFlush(vi, mask);                                                          \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viStatusDesc(ViObject vi, ViStatus status, ViChar desc[])              \
    {                                                                                              \
        return SERVER::viStatusDesc(vi, status, desc);                                             \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viLock(ViSession vi, ViAccessMode type, ViUInt32 timeout,              \
                                   ViConstKeyId requestedKey, ViChar accessKey[])                  \
    {                                                                                              \
        return SERVER::viLock(vi, type, timeout, requestedKey, accessKey);                         \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viUnlock(ViSession vi)                                                 \
    {                                                                                              \
        return SERVER::viUnlock(vi);                                                               \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viGpibControlREN(ViSession vi, ViUInt16 mode)                          \
    {                                                                                              \
        return SERVER::viGpibControlREN(vi, mode);                                                 \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viDisableEvent(ViSession vi, ViEventType type, ViUInt16 mechanism)     \
    {                                                                                              \
        return SERVER::viDisableEvent(vi, type, mechanism);                                        \
    }                                                                                              \
    EXPORT ViStatus VI_CALL viDiscardEvents(ViSession vi, ViEventType type, ViUInt16 mechanism)    \
    {                                                                                              \
        return SERVER::viDiscardEvents(vi, type, mechanism);                                       \
    }                                                                                              \
    }
