#include "buffer_io.h"

#include "guarded_memory.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::size_t kChars = TextBuffer200::kCharacters;
constexpr std::size_t kGuardBytes = 256;
constexpr unsigned char kGuard = 0xA5;

bool allGuards(const unsigned char* bytes, std::size_t count)
{
    return std::all_of(bytes, bytes + count, [](unsigned char byte) { return byte == kGuard; });
}

// The library works on a scratch copy of the buffer, so that only the first 200 characters
// come back, and an overrun runs on from the room it was given into the guard bytes right
// after it. `keep` copies the buffer's content in first, for calls that may store nothing and
// leave the earlier text standing.
class Scratch {
  public:
    Scratch(const TextBuffer200& buffer, std::size_t room, bool keep)
        : m_bytes(guardedScratch()), m_room(room)
    {
        if (keep) {
            std::copy_n(buffer.chars.begin(), kChars, m_bytes);
            std::fill(m_bytes + kChars, m_bytes + m_room, '\0');
        } else {
            std::fill(m_bytes, m_bytes + m_room, '\0');
        }
        std::memset(m_bytes + m_room, kGuard, kGuardBytes);
    }

    char* data() { return m_bytes; }

    bool guardsIntact() const
    {
        return allGuards(reinterpret_cast<const unsigned char*>(m_bytes + m_room), kGuardBytes);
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

// An out-parameter in room for one far wider than its type, guard bytes after it: a library
// built for 8-byte sessions or counts writes into the guards, not past a variable of ours.
template <typename Value> class OutSlot {
  public:
    explicit OutSlot(Value initial)
    {
        m_bytes.fill(kGuard);
        std::memcpy(m_bytes.data(), &initial, sizeof(Value));
    }

    Value* get() { return reinterpret_cast<Value*>(m_bytes.data()); }

    Value value() const
    {
        Value value{};
        std::memcpy(&value, m_bytes.data(), sizeof(Value));
        return value;
    }

    // Bytes the library wrote, when more than the value holds; else 0.
    std::size_t wideBytes() const
    {
        for (std::size_t end = m_bytes.size(); end > sizeof(Value); --end) {
            if (m_bytes[end - 1] != kGuard) {
                return end;
            }
        }
        return 0;
    }

  private:
    alignas(8) std::array<unsigned char, 64> m_bytes{};
};

template <typename Value> void noteWide(const OutSlot<Value>& slot, BufferCall& call)
{
    if (const std::size_t wide = slot.wideBytes(); wide > call.wideBytes) {
        call.wrotePastBuffer = true;
        call.wideBytes = wide;
    }
}

} // namespace

std::string overrunWords(const BufferCall& call)
{
    if (call.wideBytes == 0) {
        return kWrotePastBuffer;
    }
    return "the VISA library wrote " + std::to_string(call.wideBytes) +
           " bytes into a 4-byte value: built for wider types?";
}

BufferCall openDefaultRM(const VisaFunctions& visa, ViSession& resourceManager)
{
    OutSlot<ViSession> slot(resourceManager);
    BufferCall call{visa.viOpenDefaultRM(slot.get())};
    resourceManager = slot.value();
    noteWide(slot, call);
    return call;
}

BufferCall openInstrument(const VisaFunctions& visa, ViSession resourceManager,
                          ViConstRsrc descriptor, ViSession& session)
{
    OutSlot<ViSession> slot(session);
    BufferCall call{visa.viOpen(resourceManager, descriptor, VI_NO_LOCK, 0, slot.get())};
    session = slot.value();
    noteWide(slot, call);
    return call;
}

BufferCall readAnswer(const VisaFunctions& visa, ViSession session, TextBuffer200& buffer)
{
    // "%#t" takes its bound from a count, which some libraries read as the buffer's size
    // with the NUL and others as the most characters stored with the NUL on top. A count of
    // 201 into 202 bytes fits both and stores at least 200 characters under either.
    constexpr ViInt32 kCount = static_cast<ViInt32>(kChars) + 1;
    // Starts empty: whatever text is there after the call, the library wrote in this call, so
    // an answer stored without its NUL under a count that cannot be true shows no older tail.
    Scratch scratch(buffer, kChars + 2, false);
    OutSlot<ViInt32> count(kCount);
    ViStatus status = visaScanf(visa, session, "%#t", count.get(), scratch.data());
    // A count the bound cannot hold is no count at all; the first NUL then ends the text.
    if (!viFailed(status) && count.value() >= 0 && count.value() <= kCount) {
        scratch.endAt(static_cast<std::size_t>(count.value()));
    }
    // A library that counts the NUL on top stores a 201st character, which is not kept: the
    // answer was cut here even when the library says it fit.
    if (!viFailed(status) && scratch.data()[kChars] != '\0') {
        status = VI_SUCCESS_MAX_CNT;
    }
    BufferCall call{status};
    noteWide(count, call);
    if (call.wrotePastBuffer || !scratch.guardsIntact()) {
        call.wrotePastBuffer = true;
        return call;
    }
    // A failed read keeps the buffer as it was; a text read replaces its beginning, the rest of
    // an older, longer one staying behind the NUL.
    if (!viFailed(status)) {
        const std::size_t length = strnlen(scratch.data(), kChars);
        std::copy_n(scratch.data(), length, buffer.chars.begin());
        buffer.chars[length] = '\0';
    }
    return call;
}

BufferCall findFirst(const VisaFunctions& visa, ViSession resourceManager, ViConstString expression,
                     ViFindList& findList, ViUInt32& count, TextBuffer200& descriptor)
{
    Scratch scratch(descriptor, VI_FIND_BUFLEN, true);
    OutSlot<ViFindList> list(findList);
    OutSlot<ViUInt32> matches(count);
    const ViStatus status =
        visa.viFindRsrc(resourceManager, expression, list.get(), matches.get(), scratch.data());
    findList = list.value();
    count = matches.value();
    BufferCall call = scratch.finish(status, descriptor);
    noteWide(list, call);
    noteWide(matches, call);
    return call;
}

BufferCall findNext(const VisaFunctions& visa, ViFindList findList, TextBuffer200& descriptor)
{
    Scratch scratch(descriptor, VI_FIND_BUFLEN, true);
    const ViStatus status = visa.viFindNext(findList, scratch.data());
    return scratch.finish(status, descriptor);
}
