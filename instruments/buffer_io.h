// The places the VISA library writes into a caller's memory, each kept within its bound: the
// two text buffers and every out-parameter.
#pragma once

#include "text_buffer.h"
#include "visa_functions.h"

#include <string>

// What a call that writes into a buffer or an out-parameter came to. A library that writes
// past the room it was given is caught by guard bytes before it can harm anything else (a
// write past a scratch far larger than any answer stops at a page it cannot write); what it
// wrote is then not taken back. `wideBytes` is how many bytes it wrote into a 4-byte
// out-parameter, when more.
struct BufferCall {
    ViStatus status = VI_SUCCESS;
    bool wrotePastBuffer = false;
    std::size_t wideBytes = 0;
};

inline constexpr const char* kWrotePastBuffer = "the VISA library wrote past its buffer";

// What was wrong with a call whose wrotePastBuffer is set, in a few words.
std::string overrunWords(const BufferCall& call);

// viOpenDefaultRM and viOpen, each session written into a slot with room to spare. The open
// keeps whatever the library left in the variable, success or not.
BufferCall openDefaultRM(const VisaFunctions& visa, ViSession& resourceManager);
BufferCall openInstrument(const VisaFunctions& visa, ViSession resourceManager,
                          ViConstRsrc descriptor, ViSession& session);

// Reads one answer up to the END indicator into the buffer. At most 200 characters and the
// NUL are stored, whichever way the library counts, and only what the library wrote in this
// call: a short answer stored without a NUL does not show an older answer's tail, whatever
// count the library gives. The rest of a longer answer is the library's to keep or drop;
// VI_SUCCESS_MAX_CNT says the answer did not fit. A failed read keeps the buffer as it was.
BufferCall readAnswer(const VisaFunctions& visa, ViSession session, TextBuffer200& buffer);

// viFindRsrc and viFindNext write up to VI_FIND_BUFLEN characters; the first 200 of the
// descriptor land in the buffer.
BufferCall findFirst(const VisaFunctions& visa, ViSession resourceManager, ViConstString expression,
                     ViFindList& findList, ViUInt32& count, TextBuffer200& descriptor);
BufferCall findNext(const VisaFunctions& visa, ViFindList findList, TextBuffer200& descriptor);
