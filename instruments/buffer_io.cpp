#include "buffer_io.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::size_t kChars = TextBuffer200::kCharacters;

// The library works on a scratch copy of the buffer, so what it leaves untouched (a failed
// call often stores nothing) keeps the buffer's earlier content, and only the first 200
// characters come back.
template <std::size_t Size> std::array<char, Size> scratchFrom(const TextBuffer200& buffer)
{
    static_assert(Size > kChars);
    std::array<char, Size> scratch{};
    std::copy_n(buffer.chars.begin(), kChars, scratch.begin());
    return scratch;
}

template <std::size_t Size>
void takeBack(const std::array<char, Size>& scratch, TextBuffer200& buffer)
{
    std::copy_n(scratch.begin(), kChars, buffer.chars.begin());
    buffer.chars[kChars] = '\0';
}

} // namespace

ViStatus readAnswer(const VisaFunctions& visa, ViSession session, TextBuffer200& buffer)
{
    // "%#t" takes its bound from a count, which some libraries read as the buffer's size
    // with the NUL and others as the most characters stored with the NUL on top. A count of
    // 201 into 202 bytes fits both and stores at least 200 characters under either.
    constexpr ViInt32 kCount = static_cast<ViInt32>(kChars) + 1;
    auto scratch = scratchFrom<kChars + 2>(buffer);
    ViInt32 count = kCount;
    ViStatus status = visaScanf(visa, session, "%#t", &count, scratch.data());
    scratch.back() = '\0';
    // A library that counts the NUL on top stores a 201st character, which is not kept: the
    // answer was cut here even when the library says it fit.
    if (!viFailed(status) && scratch[kChars] != '\0') {
        status = VI_SUCCESS_MAX_CNT;
    }
    takeBack(scratch, buffer);
    return status;
}

ViStatus findFirst(const VisaFunctions& visa, ViSession resourceManager, ViConstString expression,
                   ViFindList& findList, ViUInt32& count, TextBuffer200& descriptor)
{
    auto scratch = scratchFrom<VI_FIND_BUFLEN>(descriptor);
    const ViStatus status =
        visa.viFindRsrc(resourceManager, expression, &findList, &count, scratch.data());
    scratch.back() = '\0';
    takeBack(scratch, descriptor);
    return status;
}

ViStatus findNext(const VisaFunctions& visa, ViFindList findList, TextBuffer200& descriptor)
{
    auto scratch = scratchFrom<VI_FIND_BUFLEN>(descriptor);
    const ViStatus status = visa.viFindNext(findList, scratch.data());
    scratch.back() = '\0';
    takeBack(scratch, descriptor);
    return status;
}
