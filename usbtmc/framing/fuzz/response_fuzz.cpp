// libFuzzer target: arbitrary bulk-IN transfers into the answer reassembly. The input is the
// bTag asked for, the size asked for (2 bytes), then transfers, each prefixed by its length
// (2 bytes, little-endian).
#include "response_assembler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const std::span<const std::uint8_t> input(data, size);
    const std::uint8_t tag = input[0];
    const auto requested = static_cast<std::uint32_t>(input[1] | input[2] << 8);
    usbtmc::ResponseAssembler assembler(tag, requested);

    std::size_t offset = 3;
    while (offset + 2 <= input.size()) {
        const std::size_t length = input[offset] | static_cast<std::size_t>(input[offset + 1]) << 8;
        offset += 2;
        const auto transfer = input.subspan(offset, std::min(length, input.size() - offset));
        offset += transfer.size();

        const bool wasDone = !assembler.needsMore();
        const std::size_t before = assembler.payload().size();
        const auto limit = assembler.nextTransferLimit();
        assembler.feed(transfer);

        // Never more than was asked for, nothing after the end, and a read buffer sized from
        // the limit always holds the rest of the answer.
        require(assembler.payload().size() <= requested);
        require(!wasDone || assembler.payload().size() == before);
        require(wasDone || assembler.payload().size() - before <= limit);
    }
    // Taking a short answer as it stands drops at most the 3 bytes of padding, never all of it.
    if (assembler.canEndShort()) {
        const std::size_t before = assembler.payload().size();
        assembler.endShort();
        require(assembler.state() == usbtmc::ResponseAssembler::State::Complete);
        require(!assembler.payload().empty() && assembler.payload().size() + 3 >= before &&
                assembler.payload().size() <= before);
    }
    if (assembler.failed()) {
        require(assembler.payload().empty() ||
                assembler.state() == usbtmc::ResponseAssembler::State::TruncatedTransfer);
    }
    return 0;
}
