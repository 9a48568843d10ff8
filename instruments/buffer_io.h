// The two places the VISA library writes into a caller's buffer, each kept within its bound.
#pragma once

#include "text_buffer.h"
#include "visa_functions.h"

// What a call that writes into a buffer came to. A library that writes past the room it was
// given is caught by guard bytes in a scratch far larger than any answer, before it can harm
// anything else; what it wrote is then not taken back.
struct BufferCall {
    ViStatus status = VI_SUCCESS;
    bool wrotePastBuffer = false;
};

inline constexpr const char* kWrotePastBuffer = "the VISA library wrote past its buffer";

// Reads one answer up to the END indicator into the buffer. At most 200 characters and the
// NUL are stored, whichever way the library counts, and no more than the count the library
// says it read: a short answer stored without a NUL does not show an older answer's tail.
// The rest of a longer answer is the library's to keep or drop; VI_SUCCESS_MAX_CNT says the
// answer did not fit.
BufferCall readAnswer(const VisaFunctions& visa, ViSession session, TextBuffer200& buffer);

// viFindRsrc and viFindNext write up to VI_FIND_BUFLEN characters; the first 200 of the
// descriptor land in the buffer.
BufferCall findFirst(const VisaFunctions& visa, ViSession resourceManager, ViConstString expression,
                     ViFindList& findList, ViUInt32& count, TextBuffer200& descriptor);
BufferCall findNext(const VisaFunctions& visa, ViFindList findList, TextBuffer200& descriptor);
