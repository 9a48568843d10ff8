// The two places the VISA library writes into a caller's buffer, each kept within its bound.
#pragma once

#include "text_buffer.h"
#include "visa_functions.h"

// Reads one answer up to the END indicator into the buffer. At most 200 characters and the
// NUL are stored, whichever way the library counts; the rest of a longer answer is the
// library's to keep or drop. VI_SUCCESS_MAX_CNT says the answer did not fit.
ViStatus readAnswer(const VisaFunctions& visa, ViSession session, TextBuffer200& buffer);

// viFindRsrc and viFindNext write up to VI_FIND_BUFLEN characters; the first 200 of the
// descriptor land in the buffer.
ViStatus findFirst(const VisaFunctions& visa, ViSession resourceManager, ViConstString expression,
                   ViFindList& findList, ViUInt32& count, TextBuffer200& descriptor);
ViStatus findNext(const VisaFunctions& visa, ViFindList findList, TextBuffer200& descriptor);
