// The one list of the VISA operations BenchTalk's libraries provide. Everything that names an
// operation is made from it: the VisaFunctions table and the loader's list, the core's C entry
// points, both libraries' exports, Operation and its names, the declarations the stand-in test
// libraries are checked against; a test holds simvisa/visa32.def to it.
//
// BENCHTALK_VISA_OPERATIONS(APP, OTHER, CONTEXT) calls APP for each operation the app's table
// has and OTHER for each that only other VISA clients call, each as
//   X(CONTEXT, name, Operation enumerator, server method, Windows ordinal, (parameters),
//     (arguments))
// The ordinal is VISA32.DLL's, for the operations the DLL exports (the app's); 0 for the rest.
// Parameter types beyond the app's are in visaserver/visa_extended_api.h.
#pragma once

// clang-format off
#define BENCHTALK_VISA_OPERATIONS(APP, OTHER, CONTEXT)                                             \
    APP(CONTEXT, viOpenDefaultRM, OpenDefaultRM, openDefaultRM, 141,                               \
        (ViPSession vi), (vi))                                                                     \
    APP(CONTEXT, viFindRsrc, FindRsrc, findRsrc, 129,                                              \
        (ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt, ViChar desc[]),     \
        (sesn, expr, vi, retCnt, desc))                                                            \
    APP(CONTEXT, viFindNext, FindNext, findNext, 130,                                              \
        (ViFindList vi, ViChar desc[]), (vi, desc))                                                \
    APP(CONTEXT, viOpen, Open, open, 131,                                                          \
        (ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi),    \
        (sesn, name, mode, timeout, vi))                                                           \
    APP(CONTEXT, viClose, Close, close, 132,                                                       \
        (ViObject vi), (vi))                                                                       \
    APP(CONTEXT, viVPrintf, VPrintf, vPrintf, 270,                                                 \
        (ViSession vi, ViConstString writeFmt, ViVAList params), (vi, writeFmt, params))           \
    APP(CONTEXT, viVScanf, VScanf, vScanf, 272,                                                    \
        (ViSession vi, ViConstString readFmt, ViVAList params), (vi, readFmt, params))             \
    OTHER(CONTEXT, viParseRsrc, ParseRsrc, parseRsrc, 0,                                           \
        (ViSession sesn, ViConstRsrc name, ViPUInt16 type, ViPUInt16 board),                       \
        (sesn, name, type, board))                                                                 \
    OTHER(CONTEXT, viParseRsrcEx, ParseRsrcEx, parseRsrcEx, 0,                                     \
        (ViSession sesn, ViConstRsrc name, ViPUInt16 type, ViPUInt16 board, ViChar rsrcClass[],    \
         ViChar expandedName[], ViChar alias[]),                                                   \
        (sesn, name, type, board, rsrcClass, expandedName, alias))                                 \
    OTHER(CONTEXT, viWrite, Write, write, 0,                                                       \
        (ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount),                        \
        (vi, buf, count, retCount))                                                                \
    OTHER(CONTEXT, viRead, Read, read, 0,                                                          \
        (ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount), (vi, buf, count, retCount))\
    OTHER(CONTEXT, viGetAttribute, GetAttribute, getAttribute, 0,                                  \
        (ViObject vi, ViAttr attribute, void* value), (vi, attribute, value))                      \
    OTHER(CONTEXT, viSetAttribute, SetAttribute, setAttribute, 0,                                  \
        (ViObject vi, ViAttr attribute, ViAttrState value), (vi, attribute, value))                \
    OTHER(CONTEXT, viClear, Clear, clear, 0,                                                       \
        (ViSession vi), (vi))                                                                      \
    OTHER(CONTEXT, viReadSTB, ReadSTB, readSTB, 0,                                                 \
        (ViSession vi, ViPUInt16 statusByte), (vi, statusByte))                                    \
    OTHER(CONTEXT, viAssertTrigger, AssertTrigger, assertTrigger, 0,                               \
        (ViSession vi, ViUInt16 protocol), (vi, protocol))                                         \
    OTHER(CONTEXT, viFlush, Flush, flush, 0,                                                       \
        (ViSession vi, ViUInt16 mask), (vi, mask))                                                 \
    OTHER(CONTEXT, viStatusDesc, StatusDesc, statusDesc, 0,                                        \
        (ViObject vi, ViStatus status, ViChar desc[]), (vi, status, desc))                         \
    OTHER(CONTEXT, viLock, Lock, lock, 0,                                                          \
        (ViSession vi, ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey,             \
         ViChar accessKey[]),                                                                      \
        (vi, type, timeout, requestedKey, accessKey))                                              \
    OTHER(CONTEXT, viUnlock, Unlock, unlock, 0,                                                    \
        (ViSession vi), (vi))                                                                      \
    OTHER(CONTEXT, viGpibControlREN, GpibControlREN, gpibControlREN, 0,                            \
        (ViSession vi, ViUInt16 mode), (vi, mode))                                                 \
    OTHER(CONTEXT, viEnableEvent, EnableEvent, enableEvent, 0,                                     \
        (ViSession vi, ViEventType type, ViUInt16 mechanism, ViEventFilter context),               \
        (vi, type, mechanism, context))                                                            \
    OTHER(CONTEXT, viWaitOnEvent, WaitOnEvent, waitOnEvent, 0,                                     \
        (ViSession vi, ViEventType inType, ViUInt32 timeout, ViPEventType outType,                 \
         ViPEvent outContext),                                                                     \
        (vi, inType, timeout, outType, outContext))                                                \
    OTHER(CONTEXT, viInstallHandler, InstallHandler, installHandler, 0,                            \
        (ViSession vi, ViEventType type, ViHndlr handler, ViAddr userHandle),                      \
        (vi, type, handler, userHandle))                                                           \
    OTHER(CONTEXT, viUninstallHandler, UninstallHandler, uninstallHandler, 0,                      \
        (ViSession vi, ViEventType type, ViHndlr handler, ViAddr userHandle),                      \
        (vi, type, handler, userHandle))                                                           \
    OTHER(CONTEXT, viDisableEvent, DisableEvent, disableEvent, 0,                                  \
        (ViSession vi, ViEventType type, ViUInt16 mechanism), (vi, type, mechanism))               \
    OTHER(CONTEXT, viDiscardEvents, DiscardEvents, discardEvents, 0,                               \
        (ViSession vi, ViEventType type, ViUInt16 mechanism), (vi, type, mechanism))               \
    OTHER(CONTEXT, viReadAsync, ReadAsync, readAsync, 0,                                           \
        (ViSession vi, ViPBuf buf, ViUInt32 count, ViPJobId jobId), (vi, buf, count, jobId))       \
    OTHER(CONTEXT, viWriteAsync, WriteAsync, writeAsync, 0,                                        \
        (ViSession vi, ViConstBuf buf, ViUInt32 count, ViPJobId jobId), (vi, buf, count, jobId))   \
    OTHER(CONTEXT, viTerminate, Terminate, terminate, 0,                                           \
        (ViObject vi, ViUInt16 degree, ViJobId jobId), (vi, degree, jobId))                        \
    OTHER(CONTEXT, viBufRead, BufRead, bufRead, 0,                                                 \
        (ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount), (vi, buf, count, retCount))\
    OTHER(CONTEXT, viBufWrite, BufWrite, bufWrite, 0,                                              \
        (ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount),                        \
        (vi, buf, count, retCount))                                                                \
    OTHER(CONTEXT, viSetBuf, SetBuf, setBuf, 0,                                                    \
        (ViSession vi, ViUInt16 mask, ViUInt32 size), (vi, mask, size))
// clang-format on

// For the side of the list a use leaves out.
#define BENCHTALK_VISA_SKIP(...)

// Declares an operation as the C function of its standard name: a library's definition that
// strays from the list then fails to compile.
#define BENCHTALK_VISA_DECLARE(context, name, operation, method, ordinal, parameters, arguments)   \
    ViStatus VI_CALL name parameters;
