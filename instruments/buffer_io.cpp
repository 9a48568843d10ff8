#include "buffer_io.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kChars = TextBuffer200::kCharacters;

// Far more than any library may write into either buffer, so an overrun lands in memory of
// ours. An overrun runs on from the room the library was given, so the guard bytes right
// after it show one; the rest of the scratch is left as allocated.
constexpr std::size_t kScratchSize = 64 * 1024;
constexpr std::size_t kGuardBytes = 256;
constexpr char kGuard = '\xA5';

// Allocated once per thread, so a READ adds no allocation to the library call.
char* scratchMemory()
{
    thread_local const std::unique_ptr<char[]> memory =
        std::make_unique_for_overwrite<char[]>(kScratchSize);
    return memory.get();
}

// The library works on a scratch copy of the buffer, so what it leaves untouched (a failed
// call often stores nothing) keeps the buffer's earlier content, and only the first 200
// characters come back.
class Scratch {
  public:
    Scratch(const TextBuffer200& buffer, std::size_t room) : m_bytes(scratchMemory()), m_room(room)
    {
        std::copy_n(buffer.chars.begin(), kChars, m_bytes);
        std::fill(m_bytes + kChars, m_bytes + m_room, '\0');
        std::memset(m_bytes + m_room, kGuard, kGuardBytes);
    }

    char* data() { return m_bytes; }

    bool guardsIntact() const
    {
        static const std::array<char, kGuardBytes> kGuards = [] {
            std::array<char, kGuardBytes> guards{};
            guards.fill(kGuard);
            return guards;
        }();
        return std::memcmp(m_bytes + m_room, kGuards.data(), kGuardBytes) == 0;
    }

    // Ends the text after `length` characters, when the library said how many it stored.
    void endAt(std::size_t length)
    {
        if (length < kChars) {
            m_bytes[length] = '\0';
        }
    }

    // Checks the guards, then copies the first 200 characters back when they are intact.
    BufferCall finish(ViStatus status, TextBuffer200& buffer) const
    {
        if (!guardsIntact()) {
            return {status, true};
        }
        std::copy_n(m_bytes, kChars, buffer.chars.begin());
        buffer.chars[kChars] = '\0';
        return {status, false};
    }

  private:
    char* m_bytes;
    std::size_t m_room;
};

} // namespace

BufferCall readAnswer(const VisaFunctions& visa, ViSession session, TextBuffer200& buffer)
{
    // "%#t" takes its bound from a count, which some libraries read as the buffer's size
    // with the NUL and others as the most characters stored with the NUL on top. A count of
    // 201 into 202 bytes fits both and stores at least 200 characters under either.
    constexpr ViInt32 kCount = static_cast<ViInt32>(kChars) + 1;
    Scratch scratch(buffer, kChars + 2);
    ViInt32 count = kCount;
    ViStatus status = visaScanf(visa, session, "%#t", &count, scratch.data());
    // A count the bound cannot hold is no count at all; the first NUL then ends the text. A
    // failed read keeps the buffer as it was.
    if (!viFailed(status) && count >= 0 && count <= kCount) {
        scratch.endAt(static_cast<std::size_t>(count));
    }
    // A library that counts the NUL on top stores a 201st character, which is not kept: the
    // answer was cut here even when the library says it fit.
    if (!viFailed(status) && scratch.data()[kChars] != '\0') {
        status = VI_SUCCESS_MAX_CNT;
    }
    return scratch.finish(status, buffer);
}

BufferCall findFirst(const VisaFunctions& visa, ViSession resourceManager, ViConstString expression,
                     ViFindList& findList, ViUInt32& count, TextBuffer200& descriptor)
{
    Scratch scratch(descriptor, VI_FIND_BUFLEN);
    const ViStatus status =
        visa.viFindRsrc(resourceManager, expression, &findList, &count, scratch.data());
    return scratch.finish(status, descriptor);
}

BufferCall findNext(const VisaFunctions& visa, ViFindList findList, TextBuffer200& descriptor)
{
    Scratch scratch(descriptor, VI_FIND_BUFLEN);
    const ViStatus status = visa.viFindNext(findList, scratch.data());
    return scratch.finish(status, descriptor);
}
