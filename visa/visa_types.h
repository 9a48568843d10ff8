// The VISA types, constants and completion codes BenchTalk uses, declared from the
// standard's documented names and values.
#pragma once

#include <cstdarg>
#include <cstdint>

// 32-bit Windows VISA libraries export __stdcall functions; elsewhere there is one
// convention. A build may name another, as the tests' wrong-convention stand-in does.
#ifndef VI_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define VI_CALL __stdcall
#else
#define VI_CALL
#endif
#endif

using ViUInt32 = std::uint32_t;
using ViInt32 = std::int32_t;
using ViChar = char;
using ViPUInt32 = ViUInt32*;
using ViPInt32 = ViInt32*;
using ViString = ViChar*;
using ViConstString = const ViChar*;
using ViRsrc = ViString;
using ViConstRsrc = ViConstString;

using ViStatus = ViInt32;
using ViObject = ViUInt32;
using ViSession = ViObject;
using ViPSession = ViSession*;
using ViFindList = ViObject;
using ViPFindList = ViFindList*;
using ViAccessMode = ViUInt32;
using ViVAList = va_list;

// The handle value that stands for no object; VI_WARN_NULL_OBJECT is the code described for being
// given it.
inline constexpr ViSession VI_NULL = 0;
inline constexpr ViAccessMode VI_NO_LOCK = 0;

// Smallest descriptor buffer that viFindRsrc and viFindNext may write into.
inline constexpr int VI_FIND_BUFLEN = 256;

// Completion codes: negative values are errors, positive ones warnings.
inline constexpr ViStatus toViStatus(std::uint32_t bits)
{
    // Error patterns have the top bit set and lie above the largest ViInt32, so the cast wraps
    // them to negative values: 0xBFFF0000 becomes -1073807360. The warning patterns, which start
    // with 0x3FFF, stay positive.
    return static_cast<ViStatus>(bits);
}

// The boundary that viFailed compares with. A constant added to this header also needs a row in
// kStatusNames, or statusName shows it in hex and statusDescription has nothing for it.
inline constexpr ViStatus VI_SUCCESS = 0;
// As a number 1073676294, so viFailed is false although the code is not VI_SUCCESS. Testing for
// equality with VI_SUCCESS is therefore stricter than testing for no failure.
inline constexpr ViStatus VI_SUCCESS_MAX_CNT = toViStatus(0x3FFF0006u);
inline constexpr ViStatus VI_WARN_NULL_OBJECT = toViStatus(0x3FFF0082u);
// The error codes here share the upper half 0xBFFF and differ in the lower half, which is zero for
// this one.
inline constexpr ViStatus VI_ERROR_SYSTEM_ERROR = toViStatus(0xBFFF0000u);
inline constexpr ViStatus VI_ERROR_INV_OBJECT = toViStatus(0xBFFF000Eu);
// The configuration reader also depends on this code: addAlias accepts a word as an alias only
// when parseResourceName answers with it, and takes any other answer as a refusal.
inline constexpr ViStatus VI_ERROR_RSRC_NFOUND = toViStatus(0xBFFF0011u);
inline constexpr ViStatus VI_ERROR_INV_RSRC_NAME = toViStatus(0xBFFF0012u);
inline constexpr ViStatus VI_ERROR_TMO = toViStatus(0xBFFF0015u);
inline constexpr ViStatus VI_ERROR_INV_EXPR = toViStatus(0xBFFF0010u);
inline constexpr ViStatus VI_ERROR_IO = toViStatus(0xBFFF003Eu);
inline constexpr ViStatus VI_ERROR_INV_FMT = toViStatus(0xBFFF003Fu);
inline constexpr ViStatus VI_ERROR_NSUP_FMT = toViStatus(0xBFFF0041u);
inline constexpr ViStatus VI_ERROR_RSRC_BUSY = toViStatus(0xBFFF0072u);
inline constexpr ViStatus VI_ERROR_INV_PARAMETER = toViStatus(0xBFFF0078u);
inline constexpr ViStatus VI_ERROR_ALLOC = toViStatus(0xBFFF003Cu);
inline constexpr ViStatus VI_ERROR_NSUP_OPER = toViStatus(0xBFFF0067u);
inline constexpr ViStatus VI_ERROR_LIBRARY_NFOUND = toViStatus(0xBFFF009Eu);
inline constexpr ViStatus VI_ERROR_CONN_LOST = toViStatus(0xBFFF00A6u);
inline constexpr ViStatus VI_ERROR_ABORT = toViStatus(0xBFFF0030u);
inline constexpr ViStatus VI_ERROR_NPERMISSION = toViStatus(0xBFFF00A8u);

// The codes of the operations beyond the seven, which only the server libraries answer.
inline constexpr ViStatus VI_SUCCESS_EVENT_EN = toViStatus(0x3FFF0002u);
inline constexpr ViStatus VI_SUCCESS_EVENT_DIS = toViStatus(0x3FFF0003u);
// One letter apart from VI_SUCCESS_QUEUE_NEMPTY, which says the opposite: here the queue was
// already empty, there more events wait.
inline constexpr ViStatus VI_SUCCESS_QUEUE_EMPTY = toViStatus(0x3FFF0004u);
inline constexpr ViStatus VI_SUCCESS_QUEUE_NEMPTY = toViStatus(0x3FFF0080u);
// Positive, so viFailed does not report it, although events were lost. Code that cares about lost
// events must compare with this value itself.
inline constexpr ViStatus VI_WARN_QUEUE_OVERFLOW = toViStatus(0x3FFF000Cu);
// Next to VI_SUCCESS_MAX_CNT, this tells how a read ended: 0x3FFF0005 for the termination
// character, 0x3FFF0006 for the byte count. Neither is a failure, so only the exact code tells
// them apart.
inline constexpr ViStatus VI_SUCCESS_TERM_CHAR = toViStatus(0x3FFF0005u);
inline constexpr ViStatus VI_SUCCESS_NESTED_SHARED = toViStatus(0x3FFF0099u);
inline constexpr ViStatus VI_SUCCESS_NESTED_EXCLUSIVE = toViStatus(0x3FFF009Au);
inline constexpr ViStatus VI_WARN_UNKNOWN_STATUS = toViStatus(0x3FFF0085u);
inline constexpr ViStatus VI_ERROR_RSRC_LOCKED = toViStatus(0xBFFF000Fu);
inline constexpr ViStatus VI_ERROR_INV_ACC_MODE = toViStatus(0xBFFF0013u);
inline constexpr ViStatus VI_ERROR_NSUP_ATTR = toViStatus(0xBFFF001Du);
inline constexpr ViStatus VI_ERROR_NSUP_ATTR_STATE = toViStatus(0xBFFF001Eu);
inline constexpr ViStatus VI_ERROR_ATTR_READONLY = toViStatus(0xBFFF001Fu);
inline constexpr ViStatus VI_ERROR_INV_LOCK_TYPE = toViStatus(0xBFFF0020u);
inline constexpr ViStatus VI_ERROR_INV_ACCESS_KEY = toViStatus(0xBFFF0021u);
inline constexpr ViStatus VI_ERROR_INV_EVENT = toViStatus(0xBFFF0026u);
inline constexpr ViStatus VI_ERROR_INV_MECH = toViStatus(0xBFFF0027u);
inline constexpr ViStatus VI_ERROR_HNDLR_NINSTALLED = toViStatus(0xBFFF0028u);
inline constexpr ViStatus VI_ERROR_INV_HNDLR_REF = toViStatus(0xBFFF0029u);
inline constexpr ViStatus VI_ERROR_INV_CONTEXT = toViStatus(0xBFFF002Au);
inline constexpr ViStatus VI_ERROR_NENABLED = toViStatus(0xBFFF002Fu);
inline constexpr ViStatus VI_ERROR_INV_MASK = toViStatus(0xBFFF003Du);
inline constexpr ViStatus VI_ERROR_INV_PROT = toViStatus(0xBFFF0079u);
inline constexpr ViStatus VI_ERROR_INV_MODE = toViStatus(0xBFFF0091u);
inline constexpr ViStatus VI_ERROR_SESN_NLOCKED = toViStatus(0xBFFF009Cu);
inline constexpr ViStatus VI_ERROR_INV_DEGREE = toViStatus(0xBFFF001Bu);
inline constexpr ViStatus VI_ERROR_INV_JOB_ID = toViStatus(0xBFFF001Cu);
// A partial success: the buffers that the session has were set, so the code is a positive warning
// and viFailed stays false.
inline constexpr ViStatus VI_WARN_NSUP_BUF = toViStatus(0x3FFF0088u);

// The configuration files: a line that was left out.
inline constexpr ViStatus VI_WARN_CONFIG_NLOADED = toViStatus(0x3FFF0077u);

// The sign alone decides: VI_ERROR_TMO gives true, VI_SUCCESS and VI_SUCCESS_TERM_CHAR give false.
// This rests on ViStatus being signed; no unsigned value would be below zero.
inline constexpr bool viFailed(ViStatus status)
{
    return status < VI_SUCCESS;
}
