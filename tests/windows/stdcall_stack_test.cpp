// 32-bit Windows only. VISA32.DLL's operations are __stdcall: the called function takes its
// own arguments off the stack. A library and a caller that disagree leave the stack pointer
// off by the arguments' size after every call, which a caller with a frame pointer survives
// until something addresses the stack through it. So the check is the stack pointer itself,
// read around each call by a few lines of assembly that owe nothing to the compiler.
#include "visa_loader.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

static_assert(sizeof(void*) == 4, "the stack probe is 32-bit x86 code");

// Pushes count words (the first one last, so it lands on top), calls function and returns how
// far the stack pointer has moved from where the first word went on: 0 when the function
// took its arguments, -4 * count when it left them.
extern "C" std::int32_t stackProbeCall(void (*function)(), const std::uint32_t* words,
                                       std::uint32_t count,
                                       ViStatus* status) __asm__("benchtalk_stack_probe_call");

asm(R"(
    .text
    .globl benchtalk_stack_probe_call
benchtalk_stack_probe_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    # Align the stack to 16 bytes at the call, as compiled callers do.
    leal 0(,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
    addl %eax, %esp
    movl %esp, %edi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl 20(%ebp), %ecx
    movl %eax, (%ecx)
    movl %esp, %eax
    subl %edi, %eax
    # The frame pointer puts everything back, whatever the callee did to the stack.
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace {

struct MeasuredCall {
    std::string operation;
    ViStatus status = VI_ERROR_SYSTEM_ERROR;
    std::uint32_t argumentBytes = 0;
    std::int32_t bytesLeftOnStack = 0;
};

// Takes only __stdcall pointers, so a table declared with another convention does not compile;
// the values are converted to the operation's own parameter types, one stack word each.
template <typename... Params>
MeasuredCall callMeasuringStack(const char* operation, ViStatus(__stdcall* function)(Params...),
                                std::type_identity_t<Params>... values)
{
    static_assert(((sizeof(Params) == sizeof(std::uint32_t)) && ...), "one stack word each");
    const std::uint32_t words[] = {std::bit_cast<std::uint32_t>(values)...};
    MeasuredCall call;
    call.operation = operation;
    call.argumentBytes = static_cast<std::uint32_t>(sizeof(words));
    call.bytesLeftOnStack = -stackProbeCall(reinterpret_cast<void (*)()>(function), words,
                                            sizeof...(Params), &call.status);
    return call;
}

template <typename Pointee> std::uint32_t stackWord(Pointee* pointer)
{
    return std::bit_cast<std::uint32_t>(pointer);
}

// A va_list on 32-bit x86 points at the arguments laid out as they would be on the stack.
ViVAList argumentList(std::uint32_t* words)
{
    return reinterpret_cast<ViVAList>(words);
}

// Each of the seven, in the order a session goes: the second instrument found (the descriptor
// viFindNext leaves) is opened, asked who it is and closed, then the resource manager.
std::vector<MeasuredCall> measureEachOperation(const VisaFunctions& visa, std::string& identity)
{
    std::vector<MeasuredCall> calls;
    ViSession rm = VI_NULL;
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    ViChar desc[VI_FIND_BUFLEN] = {};
    ViSession vi = VI_NULL;

    calls.push_back(callMeasuringStack("viOpenDefaultRM", visa.viOpenDefaultRM, &rm));
    calls.push_back(
        callMeasuringStack("viFindRsrc", visa.viFindRsrc, rm, "?*INSTR", &list, &count, desc));
    calls.push_back(callMeasuringStack("viFindNext", visa.viFindNext, list, desc));
    calls.push_back(callMeasuringStack("viOpen", visa.viOpen, rm, desc, VI_NO_LOCK, 0, &vi));

    std::uint32_t query[] = {stackWord("*IDN?")};
    calls.push_back(
        callMeasuringStack("viVPrintf", visa.viVPrintf, vi, "%s\n", argumentList(query)));

    ViChar answer[202] = {};
    ViUInt32 answerSize = 201;
    std::uint32_t into[] = {stackWord(&answerSize), stackWord(answer)};
    calls.push_back(callMeasuringStack("viVScanf", visa.viVScanf, vi, "%#t", argumentList(into)));
    identity = answer;

    calls.push_back(callMeasuringStack("viClose", visa.viClose, vi));
    calls.push_back(callMeasuringStack("viClose", visa.viClose, rm));
    return calls;
}

struct StandIn {
    const char* file;
    bool takesItsArguments;
};

// The second is the first with its exports built with the C convention: the probe must see
// each of its calls leave exactly its arguments behind, or the first row could not fail.
const StandIn kStandIns[] = {
    {"VISA32.DLL", true},
    {"VISA32_CDECL.DLL", false},
};

TEST(StdcallStack, EachCallLeavesTheStackAsTheLibrarysConventionDoes)
{
    for (const auto& standIn : kStandIns) {
        SCOPED_TRACE(standIn.file);
        const VisaLoadResult loaded = loadVisaLibraryFrom({standIn.file});
        ASSERT_NE(loaded.library, nullptr) << loaded.error;

        std::string identity;
        for (const auto& call : measureEachOperation(loaded.library->functions(), identity)) {
            SCOPED_TRACE(call.operation);
            EXPECT_EQ(call.status, VI_SUCCESS);
            const auto expected =
                standIn.takesItsArguments ? 0 : static_cast<std::int32_t>(call.argumentBytes);
            EXPECT_EQ(call.bytesLeftOnStack, expected)
                << call.operation << " left " << call.bytesLeftOnStack << " of its "
                << call.argumentBytes << " bytes of arguments on the stack";
        }
        // The arguments reached the library in their places: the second instrument answered.
        EXPECT_EQ(identity, "Brightbench Labs,BB-2204 Oscilloscope,OSC0001,2.10\n");
    }
}

} // namespace
